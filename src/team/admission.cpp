/*
 * Decides whether a device id is known from two sources: members replayed from the team files and
 * a short-lived list of answered joins. Both lookups and new joins hold the mutex and refresh the
 * per-file cache first, and the merged maps are rebuilt only when a file changed. Record counts
 * tie the sources together, since a joiner is dropped once the files hold more records of its id
 * than when it was answered.
 */
#include "team/admission.hpp"

#include <system_error>

#include "team/replay.hpp"

namespace qb::team {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Admission::refresh(const Teams& teams) {
  bool changed = false;
  std::set<std::string> seen;
  std::error_code ec;
  for (fs::directory_iterator it(teams.teams_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json" || !is_team_id(path.stem().string())) continue;
    const std::string name = path.filename().string();
    // Noted before the stamp is taken, so a file that cannot be stamped keeps its cached members
    // instead of being erased below.
    seen.insert(name);
    sync::FileStamp stamp;
    try {
      // Taken before the load: if the file is replaced in between, the older stamp no longer
      // matches and the next look reads it again.
      stamp = sync::stamp_of(path);
    } catch (const std::exception&) {
      continue;  // looked at again next time
    }
    auto known = files_.find(name);
    if (known != files_.end() && known->second.stamp == stamp) continue;
    TeamFileMembers members{stamp, {}, {}};
    try {
      for (const Member& m : apply_log(load_team(teams, path.stem().string()).log).members) {
        ++members.records[m.id];
        if (!m.removed_at) members.active.insert(m.id);
      }
    } catch (const std::exception&) {
      // A team file that does not read vouches for no one.
    }
    // Stored after a failed load too, so a broken file lists no one and is not parsed again until
    // its stamp changes.
    files_.insert_or_assign(name, std::move(members));
    changed = true;
  }
  changed |= std::erase_if(files_, [&](const auto& item) { return !seen.contains(item.first); }) > 0;
  if (!changed) return;
  members_.clear();
  records_.clear();
  for (const auto& [name, members] : files_) {
    members_.insert(members.active.begin(), members.active.end());
    for (const auto& [id, count] : members.records) records_[id] += count;
  }
  // A joiner whose join has reached a team file counts as what that file makes it.
  std::erase_if(joiners_, [&](const auto& item) { return records_of(item.first) > item.second.records; });
}

size_t Admission::records_of(std::string_view id) const {
  auto it = records_.find(id);
  return it == records_.end() ? 0 : it->second;
}

bool Admission::knows(const Teams& teams, std::string_view id) {
  std::lock_guard lock(mutex_);
  std::erase_if(joiners_, [now = Clock::now()](const auto& item) { return item.second.until <= now; });
  refresh(teams);
  return members_.contains(id) || joiners_.contains(id);
}

void Admission::remember_joiner(const Teams& teams, std::string_view id) {
  std::lock_guard lock(mutex_);
  refresh(teams);
  // Renewing an id already listed needs no room; a new one in a full list displaces the entry that
  // expires soonest.
  if (joiners_.size() >= kJoinersKept && !joiners_.contains(id)) {
    auto oldest = joiners_.begin();
    for (auto it = joiners_.begin(); it != joiners_.end(); ++it)
      if (it->second.until < oldest->second.until) oldest = it;
    joiners_.erase(oldest);
  }
  // The count is a baseline taken after the refresh. A former member with one record is stored
  // with 1 and stops being a joiner when the files show 2.
  joiners_.insert_or_assign(std::string(id), Joiner{Clock::now() + kJoinerWindow, records_of(id)});
}

std::shared_ptr<Admission> admission_of(const Teams& teams) {
  std::lock_guard lock(teams.cache_mutex);
  if (!teams.admission) teams.admission = std::make_shared<Admission>();
  return teams.admission;
}

}  // namespace qb::team
