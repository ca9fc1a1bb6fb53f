/*
 * Drives the schedules from one loop: each tick copies the file, watches running items and starts
 * due pending ones as far as the settings allow. Sessions are handled outside the cache access,
 * and outcomes are written back by id, since the file may have changed since the copy. The manager
 * is held only weakly between ticks, so the loop ends once it is gone. Due times follow the wall
 * clock, while idle and waiting times follow the steady clock, which clock changes do not disturb.
 */
#include "desktop/schedule/runner.hpp"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "desktop/schedule/next_run.hpp"
#include "desktop/schedule/operations.hpp"
#include "memory/research/record.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"

namespace qb::desktop::schedule {

namespace {

using session::SessionInfo;
using session::Status;

class SystemRunnerClock final : public RunnerClock {
 public:
  Time now() override { return qb::now(); }
  Instant instant() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

// Gives nothing when the manager no longer lists the session, which the callers take as ended.
std::optional<Status> live_status(const SessionManager& manager, const std::string& id) {
  for (const SessionInfo& info : session::runtime::list_sessions(manager))
    if (info.id == id) return info.status;
  return std::nullopt;
}

void close_quietly(const SessionManager& manager, const std::string& id) {
  try {
    session::runtime::close_session(manager, id);
  } catch (const std::exception&) {
    // Gone already, or not to be closed now: the schedule goes on as if it were closed.
  }
}

bool due(const Schedule& item, Time now) {
  if (!item.start_at) return true;
  auto at = memory::research::parse_rfc3339(*item.start_at);
  // A stored start that does not parse is not due, so such an item stays pending instead of
  // running at once.
  return at && *at <= now;
}

}  // namespace

RunnerClock& system_runner_clock() {
  // Created on first use and kept until the process ends, so a runner may hold a reference to it.
  static SystemRunnerClock clock;
  return clock;
}

// The window includes its first hour and excludes its last. From 9 to 17 allows 9 to 16; from 22
// to 6 wraps past midnight and allows 23 and 5 but not 6. Equal ends, or a missing end, allow
// every hour.
bool hour_allowed(const Settings& s, unsigned h) {
  if (!s.window_from || !s.window_to) return true;
  const unsigned from = *s.window_from, to = *s.window_to;
  if (from < to) return from <= h && h < to;
  if (from > to) return h >= from || h < to;
  return true;
}

// The weak reference keeps the runner from prolonging the manager's life. The cache and the clock
// are held by reference and must outlive the runner.
ScheduleRunner::ScheduleRunner(SessionManager manager, ScheduleCache& cache, RunnerClock& clock)
    : manager_(manager.weak()), cache_(cache), clock_(clock) {}

void ScheduleRunner::run(session::live::StopSignal& stop) {
  constexpr auto period = std::chrono::duration_cast<std::chrono::milliseconds>(kTickPeriod);
  while (!manager_.expired() && !stop.wait_for(period)) tick();
}

void ScheduleRunner::tick() {
  // The manager may have gone during the wait. This strong reference then keeps it alive for the
  // whole tick.
  std::shared_ptr<session::live::ManagerState> state = manager_.lock();
  if (!state) return;
  const SessionManager manager(std::move(state));
  File snapshot;
  try {
    snapshot = cache_.with_schedules([](File& file) { return file; });
  } catch (const std::exception&) {
    // Without a readable file nothing is started or closed; the next tick tries again.
    return;
  }
  // Counted over the whole list before anything starts, since a running item may stand behind a
  // pending one. With a limit of 2, one running and two due, the first due item starts and the
  // second waits. A run that ends in this tick frees its place only for the next.
  uint32_t running = 0;
  for (const Schedule& item : snapshot.items) running += item.state == State::running;
  for (const Schedule& item : snapshot.items) {
    if (item.state == State::running) {
      watch_running(manager, item);
      continue;
    }
    if (item.state != State::pending) continue;
    // Read anew for each item, because an earlier start_run may have waited for minutes.
    const Time now = clock_.now();
    if (!due(item, now) || !snapshot.settings.enabled || running >= snapshot.settings.max_running) continue;
    if (!hour_allowed(snapshot.settings, local_hour(now))) continue;
    start_run(manager, item, running);
  }
}

void ScheduleRunner::watch_running(const SessionManager& manager, const Schedule& item) {
  if (!item.session_id) return;
  const std::string& id = *item.session_id;
  const auto status = live_status(manager, id);
  if (!status) {
    idle_since_.erase(id);
    end_run(cache_, item.id, "The session was closed", clock_.now());
    return;
  }
  // Only ready and stopped count as idle. Any other status forgets the idle start, so the time
  // counts from zero when the session next falls idle.
  if (*status != Status::ready && *status != Status::stopped) {
    idle_since_.erase(id);
    return;
  }
  // try_emplace keeps an instant already stored, so the first idle tick sets the start and later
  // ticks measure from it.
  const Instant since = idle_since_.try_emplace(id, clock_.instant()).first->second;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_.instant() - since);
  // Widened before multiplying, because minutes read from the file are not range-checked and could
  // overflow 32 bits. 15 minutes give 900 seconds.
  if (idle.count() < static_cast<int64_t>(item.idle_minutes) * 60) return;
  idle_since_.erase(id);
  close_quietly(manager, id);
  end_run(cache_, item.id, fmt::format("Closed after {} idle minutes", item.idle_minutes), clock_.now());
}

void ScheduleRunner::start_run(const SessionManager& manager, const Schedule& item, uint32_t& running) {
  try {
    // Marked as running before any session exists, so a failed save leaves no session behind and a
    // later tick does not start the item twice.
    cache_.with_schedules([&](File& file) {
      if (Schedule* found = find_schedule(file, item.id)) found->state = State::running;
    });
  } catch (const std::exception&) {
    return;  // the failed save put the item back as it was: pending
  }
  // The caller's count goes up even if the start fails below, so a failed start still uses a place
  // for the rest of this tick.
  ++running;
  SessionInfo session;
  try {
    session = session::api::create_session_request(manager, item.cwd);
  } catch (const std::exception& e) {
    failed_start(cache_, item, chain_text(e), clock_.now());
    return;
  }
  // The stored id is what watch_running and schedule_cancel find the session by. If it cannot be
  // saved, the session is closed, as nothing would watch it.
  try {
    cache_.with_schedules([&](File& file) {
      if (Schedule* found = find_schedule(file, item.id)) {
        found->session_id = session.id;
        found->state = State::running;
        ++found->runs;
      }
    });
  } catch (const std::exception& e) {
    close_quietly(manager, session.id);
    failed_start(cache_, item, chain_text(e), clock_.now());
    return;
  }
  try {
    wait_until_ready(manager, session.id);
    session::runtime::send_prompt(manager, session.id, item.prompt);
  } catch (const std::exception& e) {
    close_quietly(manager, session.id);
    failed_start(cache_, item, chain_text(e), clock_.now());
  }
}

void ScheduleRunner::wait_until_ready(const SessionManager& manager, const std::string& session_id) {
  const Instant began = clock_.instant();
  for (;;) {
    const auto status = live_status(manager, session_id);
    // Failing here makes start_run close the session and record the reason.
    if (!status || *status == Status::exited) fail("the session ended before it was ready");
    if (*status == Status::ready || *status == Status::busy) return;
    // Tested after the status, so a session found ready on the last poll is still accepted.
    if (clock_.instant() - began > kReadyLimit) fail("the session was not ready within two minutes");
    clock_.sleep(kReadyPoll);
  }
}

void start_schedule_runner(SessionManager manager) {
  // The thread belongs to the manager's own group, so it captures a weak reference; a strong one
  // would let the manager be kept alive by its own thread.
  manager->threads.spawn([weak = manager.weak(), stop = manager->stop] {
    std::shared_ptr<session::live::ManagerState> state = weak.lock();
    if (!state) return;
    // The strong reference moves into a temporary that ends with this statement, leaving the
    // runner only its weak one.
    ScheduleRunner runner(SessionManager(std::move(state)), schedule_cache(), system_runner_clock());
    runner.run(*stop);
  });
}

remote::server::AsyncCall schedule_call_handler(SessionManager manager, boost::asio::any_io_executor blocking) {
  // The operations may touch the file and close sessions, so they run on the blocking executor.
  // The handler keeps its own copy of the manager.
  return remote::server::on_blocking_pool(
      [manager = std::move(manager)](const std::string& name, const Json& args) {
        return schedule_call(schedule_cache(), manager, name, args, now());
      },
      std::move(blocking));
}

}  // namespace qb::desktop::schedule
