// One team sync run: queue the unshared team learnings into an outbox batch, pull what the other
// members uploaded, upload every waiting batch, and (at a session's end) write a snapshot when
// one is due. Nothing here needs the network to succeed: whatever cannot be sent stays queued.
// The library's collections take the same service (library/worker_sync.hpp); teammates' direct
// syncs are team/team_sync.hpp, and device sync is sync/.
#pragma once

#include <optional>
#include <string>

#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"
#include "memory/teamsync/objects.hpp"
#include "memory/teamsync/worker_client.hpp"

namespace qb::memory::teamsync {

// Never fails: every failed step becomes a note of the report. With `snapshot` the run skips the
// pull and may write a snapshot.
TeamSyncReport team_sync_status(const settings::MemoryConfig& config, ledger::Ledger& ledger, bool snapshot);
// Writes the unbatched local team learnings (secret-free ones) to an outbox file and records the
// batch; returns its key, or nothing when there was nothing to queue.
std::optional<std::string> queue_outbox(const settings::MemoryConfig& config, ledger::Ledger& ledger);
void pull_team(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
               TeamSyncReport& report);
void push_outbox(const settings::MemoryConfig& config, ledger::Ledger& ledger, const WorkerClient& client,
                 TeamSyncReport& report);

}  // namespace qb::memory::teamsync
