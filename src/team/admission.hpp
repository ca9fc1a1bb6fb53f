// Who the team protocol of this device serves in full, decided as a connection opens and before
// anything it sends is read: a device that is an active member of one of the teams here, or one
// that was answered a join a short while ago (its join entry reaches the log with its first sync).
// Any other device, a former member too, is a stranger: it may send one request of at most
// kStrangerRequestLimit bytes within the stranger limit of team_times() (a join, or a sync whose
// entries may show it a member this device has not heard of yet), and kStrangerSlots strangers
// are heard at once on an endpoint, requests larger than a join's read one at a time
// (serve_connection.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "sync/device_map.hpp"
#include "team/store.hpp"

namespace qb::team {

// A join request is a team id and a grant, some hundred bytes; a sync request carries the asker's
// log, some 540 bytes an entry, with the ids of its learnings. A stranger's request of at most
// kJoinRequestLimit is read at once; a larger one waits for the strangers' share of memory.
inline constexpr uint32_t kJoinRequestLimit = 16 * 1024;
inline constexpr uint32_t kStrangerRequestLimit = 4 * 1024 * 1024;
inline constexpr size_t kStrangerSlots = 8;
// How long, and for how many devices at most, an answered join counts as membership.
inline constexpr std::chrono::minutes kJoinerWindow{10};
inline constexpr size_t kJoinersKept = 64;

class Admission {
 public:
  // Whether `id` is an active member in a team file of `teams`, or was answered a join within the
  // window and its join has not reached a team file since (once it has, membership alone
  // counts: a joiner removed straight after is a stranger). Team files are read only when they
  // changed since the last look (and a file that does not read counts no one): blocking work, for
  // the pool.
  bool knows(const Teams& teams, std::string_view id);
  // `id` presented a valid invite and was sent the team's log.
  void remember_joiner(const Teams& teams, std::string_view id);

 private:
  struct TeamFileMembers {
    sync::FileStamp stamp;
    std::set<std::string> active;
    std::map<std::string, size_t> records;  // id -> its member records, active or not
  };
  struct Joiner {
    std::chrono::steady_clock::time_point until;
    size_t records = 0;  // its member records when it was answered
  };
  void refresh(const Teams& teams);
  size_t records_of(std::string_view id) const;

  std::mutex mutex_;
  std::map<std::string, TeamFileMembers> files_;  // team file name -> who it lists
  std::set<std::string, std::less<>> members_;    // the active members of files_
  std::map<std::string, size_t, std::less<>> records_;  // the records of files_, summed by id
  std::map<std::string, Joiner, std::less<>> joiners_;
};

// The admission of the device whose team context is `teams`, made at the first call.
std::shared_ptr<Admission> admission_of(const Teams& teams);

}  // namespace qb::team
