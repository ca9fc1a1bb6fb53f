// The learnings a team backup carries and how a restore stores them back: the team's signed
// learnings in this device's memory, and the checked import of learnings signed by members.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"

namespace qb::team {

// Whether the learning's text, why or instead holds a secret: such a learning never leaves this
// device, neither to teammates nor into a backup.
bool holds_secret(const memory::Episode& e);

// Every learning of the team space in the ledger whose team is this one and that carries a
// signature, leaving out those whose text holds a secret; by created_at.
std::vector<memory::Episode> team_backup_learnings(memory::ledger::Ledger& ledger, std::string_view team);

// The uuids of the team's signed learnings, read without reading the learnings whole: what the
// backup digest covers (a signed learning that holds a secret is counted there though the backup
// leaves it out; it can only make a backup due, never hide a change).
std::vector<std::string> team_backup_learning_ids(memory::ledger::Ledger& ledger, std::string_view team);

// Whether `sig` is the signature of `by`, a member of the team's log (active or not), over the
// learning's signing text. Never fails.
bool signed_by_member(const memory::Episode& episode, const TeamState& state);

// Stores, in one transaction and in their order, the learnings `make` gives for 0 .. count - 1
// (nothing: passed over); `make` runs on the work pool, parts ahead of the storing. Returns
// how many were new.
size_t store_learnings(const Teams& teams, size_t count,
                       const std::function<std::optional<memory::Episode>(size_t)>& make, bool pulled);

// Stores the learnings that are in this team's space, name this team, are signed by a member of
// `state` and read as valid learnings, with the member's name from the log as author; a learning
// already stored is left alone. Returns how many were stored; all are written in one transaction.
size_t import_team_learnings(const Teams& teams, std::string_view team, const TeamState& state,
                             std::vector<memory::Episode> episodes);

}  // namespace qb::team
