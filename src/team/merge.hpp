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

#include "team/replay.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

namespace qb::team {

// Whether the sender must be an active member once its entries are merged. A stranger's entries
// are judged on a copy, and nothing is saved unless the sender is then a member.
enum class SenderCheck {
  none,
  active_member,  // an asker: "you are not a member of this team"
  active_replier,  // the member asked: "that device is no longer in the team"
};

// How a member refuses a join on an invite that another device's join used: as the asker of a
// join request, and as the sender of the join entry.
inline constexpr std::string_view kInviteUsedForJoin = "this invite was already used; ask an admin for a new one";
inline constexpr std::string_view kInviteUsedByAnother = "the invite was already used";

// New log entries one teammate's message brings in at most; the rest come with the next sync.
inline constexpr size_t kNewEntriesPerMessage = 1000;

// Merges the received entries (new ones in causal order, none that the fold refuses unless an
// entry kept follows it) and addresses into the team file and gives the number of entries added
// with the folded team. From a teammate (`check` not none): at most kNewEntriesPerMessage new
// entries are looked at; a join the sender presents for itself is refused when its invite has
// expired by this device's clock or another device's applied join used it, and the sender must
// be an active member after the merge ("you are not a member of this team", or for the member
// asked "that device is no longer in the team"), the file being left as it was otherwise; and a
// join on an invite of this device that the merge takes in is confirmed by an entry setting the
// joiner's role, which makes it the join that wins its invite on every device (replay.hpp).
// When the log after the merge is `folded->log`, its fold is taken from `folded` instead of made again.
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
