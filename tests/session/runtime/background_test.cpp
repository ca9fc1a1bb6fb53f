// The runtime's own helpers around sessions: keep-awake, the watcher's status upkeep, and
// starts refused for want of a thread.
#include <fstream>
#include <thread>

#include "session/live/keep_awake.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/poll.hpp"

namespace qb::session::runtime::test {
namespace {
namespace fs = std::filesystem;

// The file's text; "" while it does not exist.
std::string text_or_empty(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Background : public RuntimeTest {};

TEST_F(Background, KeepAwakeRunsOnlyWhileWantedAndBusy) {
  // A stand-in inhibitor on PATH that notes its words and holds on.
  const fs::path bin = temp / "bin";
  fs::create_directories(bin);
  const fs::path log = temp / "inhibit.log";
  std::ofstream(bin / "systemd-inhibit") << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\nexec sleep 60\n";
  fs::permissions(bin / "systemd-inhibit", fs::perms::owner_all);
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));

  auto wait_for_lines = [&](long n) {
    EXPECT_TRUE(qb::testing::poll_until([&] { return std::ranges::count(text_or_empty(log), '\n') >= n; }, 4s));
  };
  change_settings([](model::Settings& s) { s.keep_awake = false; });
  start_keep_awake(manager);
  set_busy_flag(manager, true);
  EXPECT_FALSE(manager->keep_awake->running());  // the setting is off

  change_settings([](model::Settings& s) { s.keep_awake = true; });
  EXPECT_FALSE(manager->keep_awake->running());  // until the next change
  keep_awake_changed(manager);
  EXPECT_TRUE(manager->keep_awake->running());
  wait_for_lines(1);
  set_busy_flag(manager, true);  // no change: the same inhibitor
  set_busy_flag(manager, false);
  EXPECT_FALSE(manager->keep_awake->running());
  set_busy_flag(manager, true);
  EXPECT_TRUE(manager->keep_awake->running());
  wait_for_lines(2);
  shutdown_sessions(manager);
  EXPECT_EQ(manager->keep_awake, nullptr);
  const std::string line = "--what=idle:sleep --who=Quillbarrow --why=Coding agents are at work --mode=block tail --pid=" +
                           std::to_string(::getpid()) + " -f /dev/null\n";
  EXPECT_EQ(text_or_empty(log), line + line);
}

TEST_F(Background, KeepAwakeWithoutTheInhibitorIsQuietlyNothing) {
  env.set("PATH", (temp / "empty").string());
  change_settings([](model::Settings& s) { s.keep_awake = true; });
  set_busy_flag(manager, true);
  start_keep_awake(manager);
  EXPECT_FALSE(manager->keep_awake->running());
}

TEST_F(Background, WatcherSettlesABusyShellOnceAndLeavesCommandsAlone) {
  SessionInfo shell = open_shell();
  SessionInfo command = open_command("Loop", "sleep 30");
  SessionInfo marker = open_shell();
  ASSERT_TRUE(events.wait_for_status(shell.id, Status::ready));
  ASSERT_TRUE(events.wait_for_status(command.id, Status::ready));
  ASSERT_TRUE(events.wait_for_status(marker.id, Status::ready));
  {
    auto lock = lock_registry(manager);
    require_session(manager->registry, shell.id).info.status = Status::busy;
    require_session(manager->registry, command.id).info.status = Status::busy;
  }
  events.clear();
  ASSERT_TRUE(events.wait_for_status(shell.id, Status::ready, 2s));
  ASSERT_TRUE(watcher_looked(marker.id));  // more ticks have passed
  // The shell may still be drawing its prompt (pty events); its status changes once.
  std::vector<std::string> shell_events = events.types(shell.id);
  std::erase(shell_events, "pty");
  EXPECT_EQ(shell_events, std::vector<std::string>{"status"});
  EXPECT_TRUE(events.types(command.id).empty());
  EXPECT_EQ(session_info(manager, command.id)->status, Status::busy);
}

TEST_F(Background, WatcherEndsWithItsManager) {
  std::weak_ptr<live::ManagerState> weak = manager.weak();
  shutdown_sessions(manager);
  auto start = std::chrono::steady_clock::now();
  manager = live::SessionManager(nullptr);
  EXPECT_TRUE(weak.expired());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Background, AStartWithoutThreadsIsAFailedStartAndEndsTheProgram) {
  shutdown_sessions(manager);
  const fs::path pid_file = work / "pid";
  std::atomic<bool> refuse{false};
  LoadOptions options;
  options.make_thread = [&refuse](std::function<void()> body) -> std::thread {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  manager = load(std::move(options));
  refuse = true;
  // The pid appears whole or not at all: the program may be killed before it gets that far.
  SessionInfo info = open_command("Daemon", "echo $$ > " + pid_file.string() + ".part && mv " + pid_file.string() +
                                                ".part " + pid_file.string() + "; exec sleep 60");
  EXPECT_EQ(session_info(manager, info.id)->status, Status::exited);
  EXPECT_EQ(events.terminal_text(info.id),
            "\x1b[31mCould not start custom command: failed to spawn thread\x1b[0m\r\n");
  // The refused start kills and reaps the program before it returns.
  if (fs::exists(pid_file)) {
    const pid_t pid = std::stoi(text_or_empty(pid_file));
    EXPECT_NE(::kill(pid, 0), 0) << "the program " << pid << " still runs";
  }
  refuse = false;
}

}  // namespace
}  // namespace qb::session::runtime::test
