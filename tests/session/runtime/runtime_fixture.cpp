/*
 * Records the events a session manager raises, lets a test wait on that record, and sets up a
 * manager over temporary folders. The manager calls the sink, which appends under the log's mutex
 * and wakes the waiters. A wait runs its condition over the whole record, so an event raised
 * before the wait began still counts. Terminal text, statuses and type names are worked out from
 * the same record. RuntimeTest sets HOME and SHELL before loading, and shuts the sessions down
 * while the log they report to still exists.
 */
#include "session/runtime/runtime_fixture.hpp"

#include "session/runtime/lifecycle.hpp"

namespace qb::session::runtime::test {
namespace fs = std::filesystem;

// The returned function holds `this`, so the log must outlive any manager given it. It notifies
// after releasing the mutex, so a woken waiter does not run straight into a held lock.
live::EventSink EventLog::sink() {
  return [this](const SessionEvent& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    cv_.notify_all();
  };
}

std::vector<SessionEvent> EventLog::all() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool EventLog::wait(const std::function<bool(const std::vector<SessionEvent>&)>& done,
                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must not call all(), terminal_text() or another locking
  // method of this log: that would deadlock. It gets the events as its argument instead.
  return cv_.wait_for(lock, limit, [&] { return done(events_); });
}

std::string event_id(const SessionEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        // Decided at compile time for each event type, so a new event with an `id` needs no change
        // here.
        if constexpr (requires { e.id; }) {
          return e.id;
        } else {
          return "";
        }
      },
      event);
}

// Raw mode delivers each byte at once and leaves CR as 0d. logged_time_of_last relies on this
// format: two hex digits, "@", the time, and a space that ends the number.
const char* const kInputLogger =
    "stty raw -echo; python3 -c 'import os,sys,time\n"
    "print(\"listening\", flush=True)\n"
    "while True:\n"
    "  b=os.read(0,1)\n"
    "  sys.stdout.write(\"%02x@%d \" % (b[0], int(time.monotonic()*1000))); sys.stdout.flush()\n"
    "  if b==b\"\\r\": break'";

int64_t logger_clock_ms() {
  // The steady clock is CLOCK_MONOTONIC, as Python's time.monotonic.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t logged_time_of_last(const std::string& logged, const std::vector<std::string>& bytes) {
  size_t at = 0;
  for (const std::string& b : bytes) {
    // Each search starts after the previous hit, so the bytes must appear in order, though others
    // may lie between. In "1b@100 5b@101 ", 1b is found at 0 and `at` becomes 3; 5b is found at 7
    // and `at` becomes 10, where stoll reads 101 and stops at the space.
    at = logged.find(b + "@", at);
    if (at == std::string::npos) {
      ADD_FAILURE() << b << " in " << logged;
      return -1;
    }
    at += 3;
  }
  return std::stoll(logged.substr(at));
}

std::string event_type(const SessionEvent& event) {
  return serialize_session_event(event)["type"].get<std::string>();
}

std::string terminal_text_of(const std::vector<SessionEvent>& events, const std::string& id) {
  std::string text;
  for (const SessionEvent& event : events) {
    if (auto* reset = std::get_if<event::PtyReset>(&event); reset && reset->id == id) text.clear();
    if (auto* pty = std::get_if<event::Pty>(&event); pty && pty->id == id) {
      // An offset is the number of bytes sent since the reset: chunks of 5 and 3 bytes carry 0 and
      // 5. A mismatch fails the test but still adds the bytes.
      EXPECT_EQ(pty->offset, text.size()) << "a gap in the offsets";
      text += pty->bytes;
    }
  }
  return text;
}

std::string EventLog::terminal_text(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return terminal_text_of(events_, id);
}

bool EventLog::wait_for_text(const std::string& id, const std::string& text, std::chrono::milliseconds limit) const {
  return wait(
      [&](const std::vector<SessionEvent>& events) {
        // Joined afresh on each check, so text split across two events is still found.
        std::string all;
        for (const SessionEvent& event : events) {
          if (auto* reset = std::get_if<event::PtyReset>(&event); reset && reset->id == id) all.clear();
          if (auto* pty = std::get_if<event::Pty>(&event); pty && pty->id == id) all += pty->bytes;
        }
        return all.find(text) != std::string::npos;
      },
      limit);
}

bool EventLog::wait_for_status(const std::string& id, Status status, std::chrono::milliseconds limit) const {
  return wait(
      [&](const std::vector<SessionEvent>& events) {
        // The newest status of the session decides. One that has already been replaced does not
        // count, even if it was raised during the wait.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
          if (auto* s = std::get_if<event::StatusChanged>(&*it); s && s->id == id) return s->status == status;
        }
        return false;
      },
      limit);
}

std::vector<std::string> EventLog::types(const std::string& id) const {
  std::vector<std::string> out;
  for (const SessionEvent& event : all()) {
    std::string of = event_id(event);
    if (of == id || of.empty()) out.push_back(event_type(event));
  }
  return out;
}

void EventLog::clear() {
  // Clearing in the middle of a terminal's output makes terminal_text report a gap, unless a reset
  // comes before the next bytes.
  std::lock_guard lock(mutex_);
  events_.clear();
}

RuntimeTest::RuntimeTest() {
  data = temp / "data";
  home = temp / "home";
  work = temp / "work";
  fs::create_directories(data);
  fs::create_directories(home);
  fs::create_directories(work);
  env.set("HOME", home.string());
  env.set("SHELL", "/bin/sh");
  manager = load();
}

RuntimeTest::~RuntimeTest() {
  if (manager.operator->()) shutdown_sessions(manager);
}

live::SessionManager RuntimeTest::load(LoadOptions options) {
  // An empty report is replaced by one that drops the line; a test that sets its own keeps it.
  if (!options.report) options.report = [](std::string_view) {};
  return load_sessions(data, events.sink(), std::move(options));
}

std::string RuntimeTest::add_command(const std::string& label, const std::string& command) {
  // The id comes from the text, so the same label and command give the same id within a run.
  std::string id = "cmd-" + std::to_string(std::hash<std::string>{}(label + command));
  change_settings([&](model::Settings& s) { s.custom_commands.push_back({id, label, command, std::nullopt}); });
  return id;
}

SessionInfo RuntimeTest::open_command(const std::string& label, const std::string& command) {
  CreateArgs args;
  args.folder = work.string();
  args.custom_command = add_command(label, command);
  return create_session(manager, args);
}

SessionInfo RuntimeTest::open_shell() {
  CreateArgs args;
  args.folder = work.string();
  args.shell = true;
  return create_session(manager, args);
}

bool RuntimeTest::watcher_looked(const std::string& marker) {
  auto readies = [&](const std::vector<SessionEvent>& all) {
    size_t n = 0;
    for (const SessionEvent& e : all)
      if (auto* s = std::get_if<event::StatusChanged>(&e); s && s->id == marker && s->status == Status::ready) ++n;
    return n;
  };
  for (int mark = 0; mark < 2; ++mark) {
    // Counted before the mark, because the watcher may set the tab ready again before the wait
    // begins.
    const size_t before = readies(events.all());
    {
      // The lock ends with this block; holding it during the wait would keep others off the
      // registry.
      auto lock = lock_registry(manager);
      require_session(manager->registry, marker).info.status = Status::busy;
    }
    if (!events.wait([&](const std::vector<SessionEvent>& all) { return readies(all) > before; })) return false;
  }
  return true;
}

void RuntimeTest::change_settings(const std::function<void(model::Settings&)>& change) {
  // `change` runs with the lock held. The edit is made in memory and nothing is saved here.
  auto lock = lock_registry(manager);
  change(manager->registry.settings);
}

}  // namespace qb::session::runtime::test
