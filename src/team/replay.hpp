// The replay of a team's signed log into its membership. Membership is never stored: it is
// recomputed from the log, and the rules decide by what each entry saw (the entries its `after`
// leads back to), never by the time its signer wrote on it, so every device that holds the same
// entries folds them into the same team, in whatever order they arrived. The rules are written
// down in docs/team-log.md; in short:
// - an entry counts only if its signer had the right in the state of the entries it follows, and
//   no removal of its signer (a demotion, for an admin's work) that counts is concurrent with it;
//   of revocations that void each other in a ring (two admins removing each other), all count;
// - a join is a member only once an admin's entry setting the joiner's role follows it (its
//   admission), which an admin's device writes when it takes the join in before the invite
//   expires by its own clock; until then it is pending, and of admitted joins that compete for
//   one invite (or one device), the one its invite's maker admitted wins, then the smaller id;
// - `at` is shown to people and decides nothing.
// A refused entry is data (its id and message in `rejected`), never an error.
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

// How a join that no admin has let in yet is refused.
inline constexpr std::string_view kNotLetIn = "no admin has let this member in";

struct TeamState {
  std::string name;
  std::vector<Member> members;  // one record per admitted join and the create, in replay order
  std::set<std::string> applied;
  std::map<std::string, std::string> rejected;  // entry id -> the message that refused it
  // Joins that broke no rule and wait for an admin's admission; each is in `rejected` too, with
  // kNotLetIn, as it makes no member.
  std::set<std::string> pending;
  // Refused entries that the fold never counted while it weighed the others: the fold of the log
  // without them is the same. The others it refused may have decided between rival entries.
  std::set<std::string> never_counted;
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
