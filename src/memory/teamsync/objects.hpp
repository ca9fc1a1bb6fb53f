// What team batches and snapshots share in storage: their file names, the team prefix of their
// keys, and the report of one team sync run with its one-line text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::memory::teamsync {

// "{UTC date %Y-%m-%d}-{id}.jsonl".
std::string batch_file_name(std::string_view id);
// "team/{team}/".
std::string team_prefix(std::string_view team);
// The file name of a key: the text after its last "/".
std::string_view key_file_name(std::string_view key);

struct TeamSyncReport {
  uint64_t listed = 0;
  uint64_t downloaded = 0;
  uint64_t new_episodes = 0;
  uint64_t already_known = 0;
  std::optional<std::string> bootstrapped_from;
  std::vector<std::string> pushed;
  uint64_t queued = 0;
  std::optional<std::string> snapshot;
  std::vector<std::string> notes;
};

// "listed {} objects, downloaded {}, {} new episodes ({} already known)", then the bootstrap,
// pushed keys, queued count, snapshot and one "offline: {}" per note, joined by "; ".
std::string sync_report(const TeamSyncReport& report);

}  // namespace qb::memory::teamsync
