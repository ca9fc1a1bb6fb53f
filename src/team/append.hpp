// Growing a team's log in memory: a new signed entry kept only when the replay applies it, the
// log of a new team, and entries received from teammates or a backup merged in. Nothing here
// saves: callers hold the team lock from load to save.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/identity.hpp"
#include "team/replay.hpp"
#include "team/team_file.hpp"

namespace qb::team {

// The ids no entry names in its `after`, in byte order.
std::vector<std::string> current_heads(const Log& log);

// Appends a new entry for `op`, signed with `key`, following the current heads (but those in
// `not_after`). When the replay refuses it the log is left as it was and the replay's message is
// thrown; a join the replay leaves waiting for an admin's admission stands.
Entry append_entry(Log& log, const p2p::SecretKey& key, Op op, const std::set<std::string>& not_after = {});

// A log holding one signed create entry, whose id is the new team's id; names trimmed.
Log new_team_log(const p2p::SecretKey& key, std::string_view name, std::string_view member_name);

// Adds the received entries that belong to this team, are new, within the limits of what this
// system writes (entry_within_limits) and correctly signed, each after the entries it follows
// (those whose predecessors never arrived are dropped). Of the new ones
// only the first `limit`, in the order received, are looked at. Gives the count.
size_t check_member_log(Log& log, std::vector<Entry> received, size_t limit = SIZE_MAX);

// Takes out of the log the entries at positions `from` on that `state` (the fold of the log)
// refused and never counted (joins waiting for an admission too, unless `pending_stay`) and that
// no kept entry follows: their absence changes no fold, so a log keeps only what the fold
// weighed and what that rests on, and one signer's hopeless entries cost nothing to the devices
// it sends them to. Their ids leave `state` too. Gives how many were taken out.
size_t drop_refused_entries(Log& log, size_t from, TeamState& state, bool pending_stay = false);
// The same for the entries at positions `from` on that `stays` does not keep, whatever the fold
// made of them.
size_t keep_new_entries(Log& log, size_t from, TeamState& state, const std::function<bool(const Entry&)>& stays);
// `chosen` (a mark by position in `log`) with every entry a chosen one follows, directly or
// through others, marked too, but for those `passed_over` names (and what only they lead to).
std::vector<char> with_predecessors(const Log& log, std::vector<char> chosen,
                                    const std::function<bool(const std::string& id)>& passed_over = {});
// The entries of `log` worth giving a teammate: all but those `state` refused and never counted
// that no other such entry follows, in log order.
std::vector<Entry> entries_to_send(const Log& log, const TeamState& state);

}  // namespace qb::team
