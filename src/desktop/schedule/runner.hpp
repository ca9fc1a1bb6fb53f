// The schedule runner: a background thread that, every ten seconds, starts a session for each
// due pending item (when enabled, within the allowed hours and under max_running), waits for it
// to be ready and sends the item's prompt, and later closes a session idle for the item's idle
// minutes or notices that it was closed. Also the handler of a paired device's scheduling calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "desktop/schedule/cache.hpp"
#include "platform/time.hpp"
#include "remote/server/session_server.hpp"
#include "session/live/registry.hpp"

namespace qb::desktop::schedule {

using session::live::SessionManager;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr auto kTickPeriod = std::chrono::seconds(10);
inline constexpr auto kReadyLimit = std::chrono::seconds(120);
inline constexpr auto kReadyPoll = std::chrono::seconds(1);

// The runner's view of time: the wall clock for start times and hours, a monotonic one for idle
// times and the ready wait, and its sleeps.
class RunnerClock {
 public:
  virtual ~RunnerClock() = default;
  virtual Time now() = 0;
  virtual Instant instant() = 0;
  virtual void sleep(std::chrono::seconds duration) = 0;
};
RunnerClock& system_runner_clock();

class ScheduleRunner {
 public:
  ScheduleRunner(SessionManager manager, ScheduleCache& cache, RunnerClock& clock);

  // One pass over all items; every failure is written to its item or dropped. Nothing when the
  // session manager has gone.
  void tick();
  // Waits a period and ticks, until `stop` is set or the session manager has gone.
  void run(session::live::StopSignal& stop);

 private:
  void watch_running(const SessionManager& manager, const Schedule& item);
  void start_run(const SessionManager& manager, const Schedule& item, uint32_t& running);
  // Waits until the new session is ready or busy; throws why it will not be.
  void wait_until_ready(const SessionManager& manager, const std::string& session_id);

  // Held weakly, and strongly only during a tick, so that a runner never keeps a manager (and
  // its data folder) in use after the app let it go.
  std::weak_ptr<session::live::ManagerState> manager_;
  ScheduleCache& cache_;
  RunnerClock& clock_;
  // Since when each watched session has been seen idle at every tick.
  std::unordered_map<std::string, Instant> idle_since_;
};

// Whether hour `h` lies in the window from-to (both set; across midnight when from > to; from
// = to allows every hour). With either end unset every hour is allowed.
bool hour_allowed(const Settings& settings, unsigned h);

// Starts the runner on a thread of the manager's group over the process's schedule cache, until
// the manager stops (its shutdown joins the thread); throws when the thread cannot be made.
void start_schedule_runner(SessionManager manager);

// The session server's handler for `schedule` requests: each call runs schedule_call on
// `blocking` with a copy of the handle, and yields its value or error unchanged.
remote::server::AsyncCall schedule_call_handler(SessionManager manager, boost::asio::any_io_executor blocking);

}  // namespace qb::desktop::schedule
