// Which private learnings of this device may become team learnings: the team copy of each (user
// folders taken out of its texts, an id derived from the source's), the reasons the others stay
// private with their counts, and the sharing itself (the copy stored, the source marked as
// replaced by it, its grades carried over).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::share {

struct ShareCandidates {
  std::vector<std::pair<Episode, Episode>> pairs;  // (source, team copy), oldest source first
  std::map<std::string, uint64_t> skipped;         // reason -> count, in byte order of the reason
};

// `home_name`: the last component of the user's home folder; `shared_projects`: local project
// name -> the project text the team copy carries; `require_shared_project`: hold back learnings
// of projects no teammate works on. Stores nothing.
ShareCandidates share_candidates(ledger::Ledger& ledger, const std::optional<std::string>& home_name,
                                 const std::map<std::string, std::string, std::less<>>& shared_projects,
                                 bool require_shared_project);
// The team copy, or the reason it cannot be made ("from a personal task, not a project", "may
// hold a secret").
std::variant<Episode, std::string> team_copy(const Episode& learning, const std::optional<std::string>& home_name);
// User names taken out of home folder paths: "C:\Users\ann\x" -> "~\x", "/home/bob/x" -> "~/x".
std::string redact_user_paths(std::string_view text);
// The uuid of the team copy of the learning with `source_uuid`: the same on every device.
std::string team_copy_uuid(std::string_view source_uuid);
// Stores each copy with `team_id`, marks its source replaced by it and copies the source's
// grades; stops at the first error (pairs before it stay shared).
void share_with_team(ledger::Ledger& ledger, const std::vector<std::pair<Episode, Episode>>& pairs,
                     std::string_view team_id);

}  // namespace qb::memory::share
