// What can be done to schedules: add, cancel, list, read and save the settings (the desktop
// commands and a paired device's scheduling calls), and how the runner records the end of a run
// or a start that failed. Each is one access of the schedule cache; none holds the cache's lock
// while it calls the session runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/schedule/cache.hpp"
#include "desktop/schedule/records.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"
#include "session/live/registry.hpp"

namespace qb::desktop::schedule {

using session::live::SessionManager;

inline constexpr size_t kLongestPrompt = 4000;
inline constexpr uint32_t kMinIdleMinutes = 1, kMaxIdleMinutes = 720;
inline constexpr uint32_t kMinRunning = 1, kMaxRunning = 10;

struct AddRequest {
  std::string prompt;
  std::string cwd;
  std::optional<std::string> start_at;
  uint32_t idle_minutes = 0;
  Repeat repeat = Repeat::once;
  std::optional<std::string> time_of_day;
};

// Checks, in order: "write what the agent should do", "the prompt is longer than 4000
// characters", "close after between 1 and 720 idle minutes", "{cwd} is not a folder on this
// computer", then the start: "pick the time of day" / "the time of day is not HH:MM" for a
// repeating item, "the start time is not a date and time" (with the reason as cause) / "the start
// time has passed" (more than 60 s before `now`) for a one-time one. Stores the new pending item
// first in the list and returns it.
Schedule schedule_add(ScheduleCache& cache, const AddRequest& request, Time now);

// A pending, done or failed item becomes done with the note "Cancelled"; a running one is left
// as it is and its session closed (after the lock is released; a close failure is ignored).
// Returns the item as it stands. Throws "no schedule {id}" (after the file is written).
Schedule schedule_cancel(ScheduleCache& cache, const SessionManager& manager, const std::string& id);

std::vector<Schedule> schedule_list(ScheduleCache& cache);
Settings schedule_settings(ScheduleCache& cache);
// Checks "close after between 1 and 720 idle minutes", "run between 1 and 10 sessions at once",
// "hours are 0 to 23", "set both ends of the hours to run, or neither", then the trimmed default
// folder ("{folder} is not a folder on this computer" unless empty); replaces the settings.
Settings schedule_settings_save(ScheduleCache& cache, Settings settings);

// A run ended: a one-time item becomes done with `note`; a repeating one gets its next start
// after `now` and becomes pending with "{note}. The next run is scheduled", or, with no next
// start, failed with "{note}. No next run: check the time of day". Failures are dropped.
void end_run(ScheduleCache& cache, const std::string& id, const std::string& note, Time now);
// A run did not start: a one-time item becomes failed with `reason` as its note; a repeating one
// ends its run with "Did not start: {reason}". Failures are dropped.
void failed_start(ScheduleCache& cache, const Schedule& item, const std::string& reason, Time now);

// A paired device's scheduling call: one of the five operations by name, its arguments read
// leniently by their snake_case keys (a missing key or another kind of value takes an empty
// text, 0, none or `once`; only `settings` must read). Throws "`{name}` is not a scheduling
// call" for any other name, and the operation's error.
Json schedule_call(ScheduleCache& cache, const SessionManager& manager, const std::string& name, const Json& args,
                   Time now);

}  // namespace qb::desktop::schedule
