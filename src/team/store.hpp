// The team store: one JSON file per team in the data folder's `teams` folder, `<id>.json`,
// replaced whole on each save, with a lock file `<id>.lock` beside it that serialises changes
// between threads and processes. `Teams` is the context every piece of team code receives.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/ledger/change_watch.hpp"
#include "p2p/identity.hpp"
#include "platform/fs/files.hpp"
#include "team/team_file.hpp"

namespace qb::team {

class Admission;

struct Teams {
  std::filesystem::path teams_dir;
  std::filesystem::path ledger_file;
  std::filesystem::path library_home;
  std::string id;  // this device's member id
  p2p::SecretKey key;
  // How long a change waits for a team's lock before the team counts as busy (tests shorten it).
  std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
  // The auto-share memo of the learning exchange, which alone reads and writes it: team id ->
  // the inputs of the last run. A cache, so it changes behind a const context.
  mutable std::mutex cache_mutex;
  mutable std::map<std::string, std::string> cache;
  // Memos of the learning side (learnings.cpp, backup.cpp), by the ledger's version read before
  // their work, under cache_mutex: team id -> the version at which this device's own learnings
  // were all found claimed (and whether the team was its only one then), and the signed
  // learnings' ids a backup's digest covers. The watch is made at its first use.
  mutable std::shared_ptr<memory::ledger::ChangeWatch> ledger_watch;
  mutable std::map<std::string, std::pair<int64_t, bool>> claimed_at;
  mutable std::map<std::string, std::pair<int64_t, std::vector<std::string>>> backup_ids;
  // Who the team protocol serves (admission.hpp), made at its first use under cache_mutex.
  mutable std::shared_ptr<Admission> admission;
};

// "Teams { id: \"...\", .. }": the key and the paths are never shown.
std::string debug_text(const Teams& teams);

// Loads the device key (`sync/device.key`, made when missing), then makes the teams folder (0700:
// team files hold backup keys). The library home is library::library_home's.
std::shared_ptr<Teams> open_teams(const std::filesystem::path& data_dir, const std::filesystem::path& ledger_file);

// A UUID text: 32 hex digits, 8-4-4-4-12, that in braces, or "urn:uuid:" and 8-4-4-4-12.
bool is_team_id(std::string_view text);
// `<id>.json` in the teams folder; "not a team id" otherwise. The id text is used as it stands.
std::filesystem::path team_file_path(const Teams& teams, std::string_view id);

// "no team {id} on this device" (the system error as cause) or "{path} is damaged" (the reader's
// fault as cause). Takes no lock.
TeamFile load_team(const Teams& teams, std::string_view id);
// load_team, leaving the bytes it read in `bytes`.
TeamFile load_team(const Teams& teams, std::string_view id, std::string& bytes);
// Writes the file through the atomic writer (0600). Takes no lock: for a team that is new here,
// and for with_team_lock.
void save_team(const Teams& teams, std::string_view id, const TeamFile& file);
// save_team, except when `loaded` (the bytes the file was read from, under the lock still held)
// are the bytes save_team would write and the file has the mode it would give: a step that
// changed nothing is neither written nor flushed again.
void save_team_if_changed(const Teams& teams, std::string_view id, const TeamFile& file, std::string_view loaded);

inline constexpr std::string_view kTeamBusy = "the team is busy; try again";
// The team's lock, tried at once and then every 20 ms; kTeamBusy (a Refusal, refusal.hpp) after
// `teams.lock_wait`.
// "not a team id" before any file is touched.
LockFile lock_team(const Teams& teams, std::string_view id);

// Under the team's lock: loads the team, runs `step` on it, saves it (save_team_if_changed) when
// the step returned (an exception from the step leaves the file as it was), and gives the step's
// result.
template <typename Step>
auto with_team_lock(const Teams& teams, std::string_view id, Step&& step) {
  LockFile lock = lock_team(teams, id);
  std::string loaded;
  TeamFile file = load_team(teams, id, loaded);
  if constexpr (std::is_void_v<decltype(step(file))>) {
    step(file);
    save_team_if_changed(teams, id, file, loaded);
  } else {
    auto result = step(file);
    save_team_if_changed(teams, id, file, loaded);
    return result;
  }
}

// "can't use {dir}" with `error` as cause, or nothing when there is no error.
std::optional<Error> cant_use_error(const std::optional<std::string>& error, const std::filesystem::path& dir);

}  // namespace qb::team
