// A session runtime of its own for each test: a temporary data folder and home, the events it
// raises recorded in order, and waits on them with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "session/live/registry.hpp"
#include "session/runtime/loader.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::runtime::test {

using namespace std::chrono_literals;

// The events a manager raised, in order.
class EventLog {
 public:
  live::EventSink sink();
  std::vector<SessionEvent> all() const;
  // Waits until `done` holds for the events so far; false after `limit`.
  bool wait(const std::function<bool(const std::vector<SessionEvent>&)>& done,
            std::chrono::milliseconds limit = 15s) const;
  // Every pty byte of the session since its last pty_reset, checking that the offsets run on
  // from 0 without a gap.
  std::string terminal_text(const std::string& id) const;
  // Waits until the session's terminal text holds `text`.
  bool wait_for_text(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 15s) const;
  bool wait_for_status(const std::string& id, Status status, std::chrono::milliseconds limit = 15s) const;
  // The "type" of each event of the session (or without id), in order.
  std::vector<std::string> types(const std::string& id) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<SessionEvent> events_;
};

// Every pty byte of the session in `events` since its last pty_reset, checking that the
// offsets run on from 0 without a gap (for use inside EventLog::wait).
std::string terminal_text_of(const std::vector<SessionEvent>& events, const std::string& id);

// A custom command that logs the bytes typed into its terminal: once it reads, it prints
// "listening", then each byte as "<hex>@<ms> " until a CR, <ms> being the monotonic clock's
// milliseconds, the clock of logger_clock_ms(). A test times what it typed from its own call, not
// from the first read, which a busy machine may delay.
extern const char* const kInputLogger;
int64_t logger_clock_ms();
// The time the logger's output `logged` gives the last of `bytes` (hex, in this order); -1, with
// a test failure, when one is missing.
int64_t logged_time_of_last(const std::string& logged, const std::vector<std::string>& bytes);

// The id an event is about ("" for sessions_changed).
std::string event_id(const SessionEvent& event);
std::string event_type(const SessionEvent& event);

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest();
  ~RuntimeTest() override;

  // A manager over `data` (the one loaded in the constructor unless a test loads again).
  live::SessionManager load(LoadOptions options = {});
  // Adds a custom command to the settings and returns its id.
  std::string add_command(const std::string& label, const std::string& command);
  // Opens a tab for a custom command in `work`.
  SessionInfo open_command(const std::string& label, const std::string& command);
  SessionInfo open_shell();
  // Waits until the session watcher has looked at every session at least once since the call and
  // delivered all it raised then. `marker`, a ready shell tab with no agent, is marked busy twice,
  // each time until the watcher has set it ready again: the tick that sees the second mark comes
  // after every event of the tick that saw the first. False when a mark was not seen within 15 s.
  bool watcher_looked(const std::string& marker);
  // The settings, changed under the lock.
  void change_settings(const std::function<void(model::Settings&)>& change);

  qb::testing::TempDir temp;
  std::filesystem::path data, home, work;
  qb::testing::ScopedEnv env;
  EventLog events;
  live::SessionManager manager{nullptr};
};

}  // namespace qb::session::runtime::test
