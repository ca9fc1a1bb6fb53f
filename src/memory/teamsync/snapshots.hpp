// Team snapshots: one object now and then holding every team learning of a member's ledger, so
// that a fresh ledger starts from the newest snapshot instead of every batch it covers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"
#include "memory/teamsync/objects.hpp"
#include "memory/teamsync/worker_client.hpp"

namespace qb::memory::teamsync {

struct SnapshotHeader {
  uint32_t version = 1;
  std::string team;
  std::string author;
  std::string created_at;
  std::vector<std::string> covers;  // team episode keys the author's ledger had imported
};

// {"snapshot": header} on one line, then the team learnings (those the secret scanner lets
// through) as learning lines. Fails "QB_TEAM_ID is not set".
std::string snapshot_body(const settings::MemoryConfig& config, ledger::Ledger& ledger);
// Uploads a snapshot now, stamps own_snapshot_at and marks its key seen; returns the key.
std::string write_snapshot(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client);
// Writes one when the ledger has team learnings and the last snapshot (own or newest listed) is
// at least the snapshot interval old, or unknown.
void maybe_snapshot(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                    TeamSyncReport& report);
// The listed team snapshot objects, in listing order.
std::vector<ListedObject> snapshot_objects(const std::vector<ListedObject>& listing, std::string_view prefix);
// Records the newest listed snapshot's time and, on a ledger that never imported a team object,
// imports it.
void snapshot_step(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                   const std::vector<ListedObject>& listing, TeamSyncReport& report);
// Imports one snapshot: its learnings, then its covered keys and its own key as seen. A header
// of another team, or by another author than the key names, fails "bad snapshot header".
void bootstrap_from_snapshot(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                             std::string_view key, TeamSyncReport& report);
// Reads the first line of a snapshot; exactly one JSON object.
SnapshotHeader read_header_line(std::string_view line);
// Whether a snapshot is due at `now_seconds` given the two meta times.
bool snapshot_due(const std::optional<std::string>& newest_at, const std::optional<std::string>& own_at,
                  int64_t snapshot_days, int64_t now_seconds);

}  // namespace qb::memory::teamsync
