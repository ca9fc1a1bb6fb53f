// The replay of a team's signed log into its membership. Membership is never stored: every fold
// puts the entries in causal order (ties by time, then id), checks each signature, and folds the
// entries one by one under the membership rules. A refused entry is data (its id and message in
// `rejected`), never an error. Entries signed by a member whom another admin was removing (or,
// for admin operations, demoting) at the same time are refused in a further pass, so every device
// folds one log alike whatever order the entries arrived in. Of several joins on one invite, the
// first in the order wins, unless the invite's maker confirmed some (an entry of its own setting
// the joiner's role, after the join): then the first confirmed one wins.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "team/team_file.hpp"

namespace qb::team {

struct Member {
  std::string id;
  std::string name;
  std::string joined_at;
  std::optional<std::string> removed_at;  // absent while active
  Role role = Role::member;
  bool operator==(const Member&) const = default;
};

struct TeamState {
  std::string name;
  std::vector<Member> members;  // one record per applied create or join, in order applied
  std::set<std::string> applied;
  std::map<std::string, std::string> rejected;  // entry id -> the message that refused it
};

// The fold of `log`. The last few folds are remembered: a log equal to one of theirs, entry for
// entry and byte for byte, gives the same state without folding it again.
TeamState apply_log(const Log& log);

// A log with its fold, kept by a caller that may be handed the same log again: folding checks
// every entry's signature, and the fold depends on the log alone.
struct FoldedLog {
  Log log;
  TeamState state;
};

// The first active record of `id`, or null.
const Member* find_member(const TeamState& state, std::string_view id);
// The last record of `id`, active or not (the device's newest), or null.
const Member* find_member_record(const TeamState& state, std::string_view id);
// The ids of the active admins.
std::set<std::string> admin_ids(const TeamState& state);

}  // namespace qb::team
