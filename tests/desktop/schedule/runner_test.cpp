// The runner over a real session runtime whose `claude` is the fake agent, under a clock the test
// moves: start, the wait for readiness, the prompt, idle closing (and busy spells restarting the
// idle time), a session closed by the user or by a cancel, the due rule, max_running, the hour
// window, starts that fail, and the runner's end with its manager.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "desktop/schedule/operations.hpp"
#include "desktop/schedule/runner.hpp"
#include "desktop/schedule/schedule_fixture.hpp"
#include "fakes/fake_agent.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/loader.hpp"
#include "testing/poll.hpp"

namespace qb::desktop::schedule::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::Status;

// Wall and monotonic time move only when the test (or a sleep of the runner) moves them. A sleep
// of the runner first waits, in real time, until `settled` holds (the new session has got going),
// so the runner's time limits count looks at a session that has had its chance, however slow the
// machine.
class SteppedClock final : public RunnerClock {
 public:
  explicit SteppedClock(Time start) : now_(start) {}
  Time now() override { return now_; }
  Instant instant() override { return instant_; }
  void sleep(std::chrono::seconds d) override {
    if (settled) { EXPECT_TRUE(qb::testing::poll_until(settled)) << "a session is still starting"; }
    advance(d);
  }
  void advance(std::chrono::seconds d) {
    now_ += d;
    instant_ += d;
  }

  std::function<bool()> settled;

 private:
  Time now_;
  Instant instant_{};
};

class RunnerTest : public ScheduleTest {
 protected:
  RunnerTest() {
    for (const fs::path& p : {data, home, work}) fs::create_directories(p);
    env.set("HOME", home.string()).set("SHELL", "/bin/sh").set("CLAUDE_CONFIG_DIR", (dir.path() / "claude").string());
    for (const auto& [name, value] : fake.env()) env.set(name, value);
    manager = session::runtime::load_sessions(data, [](const session::SessionEvent&) {}, {});
    set_claude(fake.program().string());
    clock.settled = [this] {
      for (const auto& info : session::runtime::list_sessions(manager))
        if (info.status == Status::starting) return false;
      return true;
    };
  }
  ~RunnerTest() override { session::live::shutdown_sessions(manager); }

  void set_claude(const std::string& program) {
    auto lock = session::live::lock_registry(manager);
    manager->registry.settings.claude_path = program;
    manager->registry.settings.mode = session::Mode::terminal;
  }
  void set_settings(const std::function<void(Settings&)>& change) {
    cache.with_schedules([&](File& f) { change(f.settings); });
  }
  Schedule add(const std::string& prompt, std::function<void(AddRequest&)> change = {}) {
    AddRequest r;
    r.prompt = prompt;
    r.cwd = work.string();
    r.idle_minutes = 15;
    if (change) change(r);
    return schedule_add(cache, r, clock.now());
  }
  Schedule item(const std::string& id) {
    return cache.with_schedules([&](File& f) { return *find_schedule(f, id); });
  }
  std::optional<Status> status_of(const std::string& session_id) {
    for (const auto& info : session::runtime::list_sessions(manager))
      if (info.id == session_id) return info.status;
    return std::nullopt;
  }
  bool wait_for_status(const std::string& session_id, Status want) {
    return qb::testing::poll_until([&] { return status_of(session_id) == want; });
  }
  // The prompts the fake agent read, in order.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& e : fake.events("prompt")) out.push_back(e.value("text", ""));
    return out;
  }

  fs::path data = dir.path() / "data", home = dir.path() / "home", work = dir.path() / "work";
  // Friday 27 March 2026, 10:00 local.
  SteppedClock clock{utc("2026-03-27T09:00:00Z")};
  qb::testing::FakeAgent fake{"[tui]\ninput\nexpect go 600000\nbusy 600000\n"};
  session::live::SessionManager manager{nullptr};
  std::optional<ScheduleRunner> runner_slot;
  ScheduleRunner& runner() {
    if (!runner_slot) runner_slot.emplace(manager, cache, clock);
    return *runner_slot;
  }
};

TEST_F(RunnerTest, StartsPromptsAndClosesAfterTheIdleMinutesThatBusySpellsRestart) {
  const Schedule added = add("  Tidy the tests  ");
  runner().tick();
  Schedule started = item(added.id);
  ASSERT_EQ(started.state, State::running) << started.note.value_or("");
  ASSERT_TRUE(started.session_id);
  EXPECT_EQ(started.runs, 1u);
  const std::string session = *started.session_id;
  ASSERT_TRUE(fake.wait_for("prompt"));
  EXPECT_EQ(prompts(), std::vector<std::string>{"Tidy the tests"});
  ASSERT_TRUE(wait_for_status(session, Status::ready));

  runner().tick();  // idle from here
  clock.advance(10min);
  runner().tick();
  EXPECT_EQ(item(added.id).state, State::running);

  session::runtime::write_to_terminal(manager, session, "go");
  ASSERT_TRUE(wait_for_status(session, Status::busy));
  runner().tick();  // busy: the idle time starts again
  clock.advance(20min);
  runner().tick();
  EXPECT_EQ(item(added.id).state, State::running);
  session::runtime::write_to_terminal(manager, session, "\x1b");
  ASSERT_TRUE(wait_for_status(session, Status::ready));
  runner().tick();
  clock.advance(14min + 59s);
  runner().tick();
  EXPECT_EQ(item(added.id).state, State::running);
  EXPECT_TRUE(status_of(session));

  clock.advance(1s);
  runner().tick();
  const Schedule ended = item(added.id);
  EXPECT_EQ(ended.state, State::done);
  EXPECT_EQ(ended.note, "Closed after 15 idle minutes");
  EXPECT_EQ(ended.session_id, session);
  EXPECT_EQ(ended.runs, 1u);
  EXPECT_FALSE(status_of(session));
}

TEST_F(RunnerTest, ACancelledOrClosedRunEndsAtTheNextTick) {
  // Daily at 10:30 local; the clock moves to its start.
  const Schedule daily = add("Daily check", [](AddRequest& r) {
    r.repeat = Repeat::daily;
    r.time_of_day = "10:30";
  });
  EXPECT_EQ(daily.start_at, "2026-03-27T09:30:00Z");
  runner().tick();
  EXPECT_EQ(item(daily.id).state, State::pending);
  clock.advance(30min);
  const Schedule once = add("Once");
  runner().tick();
  ASSERT_EQ(item(daily.id).state, State::running);
  ASSERT_EQ(item(once.id).state, State::running);
  ASSERT_TRUE(fake.wait_for("prompt", 2));

  const Schedule cancelled = schedule_cancel(cache, manager, daily.id);
  EXPECT_EQ(cancelled.state, State::running);
  EXPECT_EQ(cancelled.note, std::nullopt);
  EXPECT_FALSE(status_of(*cancelled.session_id));
  session::runtime::close_session(manager, *item(once.id).session_id);  // the user closes it

  runner().tick();
  const Schedule next = item(daily.id);
  EXPECT_EQ(next.state, State::pending);
  EXPECT_EQ(next.note, "The session was closed. The next run is scheduled");
  EXPECT_EQ(next.start_at, "2026-03-28T09:30:00Z");
  EXPECT_EQ(item(once.id).state, State::done);
  EXPECT_EQ(item(once.id).note, "The session was closed");
}

TEST_F(RunnerTest, DueRuleSwitchLimitAndHourWindow) {
  // Starts in a missing folder fail at once: each attempt leaves its item failed.
  auto in_missing_folder = [&](const std::string& prompt, std::optional<std::string> start_at) {
    const Schedule s = add(prompt);
    cache.with_schedules([&](File& f) {
      Schedule& it = *find_schedule(f, s.id);
      it.cwd = (dir.path() / "gone").string();
      it.start_at = start_at;
    });
    return s.id;
  };
  const std::string later = in_missing_folder("later", "2026-03-27T09:00:01Z");
  const std::string garbled = in_missing_folder("garbled", "soon");
  const std::string now = in_missing_folder("now", "2026-03-27T09:00:00Z");
  const std::string first = in_missing_folder("first", std::nullopt);
  const std::string second = in_missing_folder("second", std::nullopt);
  // Listed newest first: second, first, now, garbled, later. One item already runs (no session yet).
  cache.with_schedules([](File& f) {
    Schedule running = f.items.front();
    running.id = "busy";
    running.state = State::running;
    f.items.push_back(running);
  });
  auto states = [&] {
    std::string out;
    for (const auto& id : {second, first, now, garbled, later}) out += std::string(word(item(id).state)) + " ";
    return out;
  };

  set_settings([](Settings& s) { s.enabled = false; });
  runner().tick();
  EXPECT_EQ(states(), "pending pending pending pending pending ");

  // max_running 2 with one running: one attempt per tick, even when it fails.
  set_settings([](Settings& s) { s.enabled = true; });
  runner().tick();
  EXPECT_EQ(states(), "failed pending pending pending pending ");
  EXPECT_EQ(item(second).note, "folder does not exist: " + (dir.path() / "gone").string());
  EXPECT_EQ(item(second).runs, 0u);

  // 10:00 local lies outside 11 to 17 and outside 22 to 6; inside 8 to 8.
  set_settings([](Settings& s) { s.max_running = 10, s.window_from = 11, s.window_to = 17; });
  runner().tick();
  set_settings([](Settings& s) { s.window_from = 22, s.window_to = 6; });
  runner().tick();
  EXPECT_EQ(states(), "failed pending pending pending pending ");
  set_settings([](Settings& s) { s.window_from = 8, s.window_to = 8; });
  runner().tick();
  // Due: no start time, or one at this very second; not the later one, never the garbled one.
  EXPECT_EQ(states(), "failed failed failed pending pending ");
  clock.advance(1h);
  runner().tick();
  EXPECT_EQ(states(), "failed failed failed pending failed ");
  EXPECT_EQ(item("busy").state, State::running);
}

TEST_F(RunnerTest, AnItemWhoseRunningMarkWasNotSavedStaysPendingWithoutASession) {
  const Schedule added = add("Go");
  folder_lookups_left = 1;  // the snapshot is saved, the mark is not
  runner().tick();
  folder_lookups_left.reset();
  EXPECT_TRUE(session::runtime::list_sessions(manager).empty());
  EXPECT_EQ(load_schedules(file()).items, std::vector<Schedule>{added});
  EXPECT_EQ(item(added.id), added);
  runner().tick();
  EXPECT_EQ(item(added.id).state, State::running);
  EXPECT_EQ(session::runtime::list_sessions(manager).size(), 1u);
}

TEST_F(RunnerTest, StartsThatDoNotGetReady) {
  // In the home folder the agent first asks whether to start there: it waits, never ready.
  const Schedule waiting = add("Wait", [&](AddRequest& r) { r.cwd = home.string(); });
  runner().tick();
  const Schedule timed_out = item(waiting.id);
  EXPECT_EQ(timed_out.state, State::failed);
  EXPECT_EQ(timed_out.note, "the session was not ready within two minutes");
  EXPECT_EQ(timed_out.runs, 1u);
  EXPECT_FALSE(status_of(*timed_out.session_id));
  EXPECT_GE(clock.now() - utc("2026-03-27T09:00:00Z"), 120s);
  EXPECT_LE(clock.now() - utc("2026-03-27T09:00:00Z"), 122s);

  // A program that cannot start: the session has exited before it was ready.
  set_claude((dir.path() / "no-such-claude").string());
  const Schedule weekdays = add("Exit", [](AddRequest& r) {
    r.repeat = Repeat::weekdays;
    r.time_of_day = "12:02";
  });
  clock.advance(2h);
  runner().tick();
  const Schedule exited = item(weekdays.id);
  EXPECT_EQ(exited.state, State::pending);
  EXPECT_EQ(exited.note, "Did not start: the session ended before it was ready. The next run is scheduled");
  EXPECT_EQ(exited.start_at, "2026-03-30T10:02:00Z");
  EXPECT_FALSE(status_of(*exited.session_id));
}

// The app's runner holds its manager only while it ticks, and ends once the manager has gone
// (whose end sets the manager's stop signal): a runner left behind never saves schedules into
// whatever data folder the process names later.
TEST_F(RunnerTest, TheRunnerEndsWithItsManagerAndNeverKeepsIt) {
  fs::create_directories(dir.path() / "other");
  std::optional<session::live::SessionManager> own =
      session::runtime::load_sessions(dir.path() / "other", [](const session::SessionEvent&) {}, {});
  const std::weak_ptr<session::live::ManagerState> weak = own->weak();
  const std::shared_ptr<session::live::StopSignal> stop = (*own)->stop;
  ScheduleRunner runner(*own, cache, clock);
  std::thread thread([&] { runner.run(*stop); });
  own.reset();
  const bool gone = weak.expired();
  EXPECT_TRUE(gone) << "the runner keeps the manager";
  if (!gone) stop->stop();  // so that the thread ends all the same
  // The manager's end set its stop signal, which ends the runner at once, not a period later.
  const auto asked = std::chrono::steady_clock::now();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kTickPeriod);
}

}  // namespace
}  // namespace qb::desktop::schedule::test
