// Bringing what a teammate sent into this device's team file, each step under the team lock:
// log entries with endpoint addresses, project keys, backup keys, how the sync went; and the
// empty request every asking flow starts from.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "team/refusal.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

namespace qb::team {

// Whether the sender must be an active member once its entries are merged. A stranger's entries
// are judged on a copy, and none is saved but what counts of its own.
enum class SenderCheck {
  none,
  active_member,  // an asker: "you are not a member of this team"
  active_replier,  // the member asked: "that device is no longer in the team"
  refusing,  // a member that refused this device, sending what shows why: no check
};

// How a member refuses a join on an invite that another device's join used: as the asker of a
// join request, and as the sender of the join entry.
inline constexpr std::string_view kInviteUsedForJoin = "this invite was already used; ask an admin for a new one";
inline constexpr std::string_view kInviteUsedByAnother = "the invite was already used";
// How a device that is no admin refuses a join: only an admin's entry lets a new member in.
inline constexpr std::string_view kOnlyAnAdminLetsIn = "only an admin can let you in";

// New log entries one teammate's message brings in at most; the rest come with the next sync.
inline constexpr size_t kNewEntriesPerMessage = 1000;

// A refusal because one side is out of the team, with the entries that show it that the other
// lacks: to a former member, each removal or leave that ended its membership and what those
// follow; to a member, when this device is the one out, all it lacks. A device that never was a
// member is shown nothing.
class NotAMember : public Refusal {
 public:
  NotAMember(std::string message, std::vector<Entry> why) : Refusal(std::move(message)), why_(std::move(why)) {}
  const std::vector<Entry>& why() const { return why_; }

 private:
  std::vector<Entry> why_;
};

// Merges the received entries (new ones in causal order, none that the fold refused without
// ever counting it unless an entry kept follows it) and addresses into the team file and gives
// the number of entries added with the folded team. When this device is an active admin, each
// join the merge brought that waits for an admission and whose invite has not expired by this
// device's clock is let in: an entry following it sets the joiner's role as its invite gave it
// (replay.hpp). From a teammate (`check` not none): at most kNewEntriesPerMessage new entries
// are looked at. With active_member or active_replier the sender must be an active member after
// the merge: a join of its own is refused with "the invite has expired" (by this device's
// clock), kInviteUsedByAnother or kOnlyAnAdminLetsIn, anything else with NotAMember ("you are
// not a member of this team", or for the member asked "that device is no longer in the team").
// Of an asker that is no member only its own entries that the fold applies, and the removals of
// it, are kept, and none of its addresses; of the member asked all it sent is, the refusal coming after. When the log after
// the merge is `folded->log`, its fold is taken from `folded` instead of made again.
std::pair<size_t, TeamState> merge_entries(const Teams& teams, std::string_view team, std::vector<Entry> entries,
                                           AddrMap addrs, std::string_view from,
                                           SenderCheck check = SenderCheck::none, const FoldedLog* folded = nullptr);
// Stores a member's announced project keys; no write when they are the stored ones.
void store_member_projects(const Teams& teams, std::string_view team, std::string_view member,
                           const std::optional<std::set<std::string>>& projects);
// Adds the received backup keys that an active admin signed (trusted_backup_key) under ids the
// file does not know, or knows only with a key no admin signed; every other received key is
// dropped, so that no member can choose the team's key.
void merge_backup_keys(const Teams& teams, std::string_view team, std::map<std::string, BackupKey> keys);
// Records how the last sync with `peer` went, under the team lock: a success now (no error), or
// `failure` kept beside the time of the last success.
void record_sync_outcome(const Teams& teams, std::string_view team, std::string_view peer,
                         const std::optional<std::string>& failure);
Request new_request(std::string_view team);

}  // namespace qb::team
