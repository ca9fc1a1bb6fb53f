// Growing a team's log in memory: a new signed entry kept only when the replay applies it, the
// log of a new team, and entries received from teammates or a backup merged in. Nothing here
// saves: callers hold the team lock from load to save.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "p2p/identity.hpp"
#include "team/replay.hpp"
#include "team/team_file.hpp"

namespace qb::team {

// The ids no entry names in its `after`, in byte order.
std::vector<std::string> current_heads(const Log& log);

// Appends a new entry for `op`, signed with `key`, following the current heads. When the replay
// refuses it the log is left as it was and the replay's message is thrown.
Entry append_entry(Log& log, const p2p::SecretKey& key, Op op);

// A log holding one signed create entry, whose id is the new team's id; names trimmed.
Log new_team_log(const p2p::SecretKey& key, std::string_view name, std::string_view member_name);

// Adds the received entries that belong to this team, are new and correctly signed, each after
// the entries it follows (those whose predecessors never arrived are dropped). Gives the count.
size_t check_member_log(Log& log, std::vector<Entry> received);

// Takes out of the log the entries at positions `from` on whose signer has no member record in
// `state` (the fold of the log) and that no other entry follows: the replay refused them and
// their absence changes no fold, so the log keeps only what members and former members signed.
// Their ids leave `state.rejected` too. Gives how many were taken out.
size_t drop_strangers_entries(Log& log, size_t from, TeamState& state);

}  // namespace qb::team
