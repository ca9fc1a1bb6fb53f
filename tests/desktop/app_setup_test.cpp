#include "desktop/app/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/config.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/control_socket.hpp"
#include "desktop/recording_shell.hpp"
#include "session/grading/grading_store.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"
#include "testing/unix_line.hpp"

namespace qb::desktop::app {
namespace {

using testing::exchange_unix_line;

class AppSetupTest : public ::testing::Test {
 protected:
  AppSetupTest() {
    env.set("QUILLBARROW_HOME", data.string()).set("HOME", (dir / "home").string()).set("WENDLEMOOR_HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);  // the login start entry goes under the test's home
    std::filesystem::create_directories(dir / "home");
    shell = std::make_shared<fakes::RecordingShell>();
  }
  DesktopContext context(std::vector<std::string> args = {"quillbarrow"}) { return DesktopContext(shell, args); }

  testing::TempDir dir;
  std::filesystem::path data = dir / "data";
  testing::ScopedEnv env;
  std::shared_ptr<fakes::RecordingShell> shell;
};

TEST_F(AppSetupTest, DamagedConfigRefusesStart) {
  testing::write_file(data / "config.toml", "[llm\nmode = ");
  std::string cause = testing::error_chain_of([] { core::Config::load(); });
  ASSERT_NE(cause, testing::kNoError);
  auto ctx = context();
  EXPECT_EQ(testing::error_chain_of([&] { app_setup(ctx, false); }), "Quillbarrow failed to start: " + cause);
  EXPECT_EQ(shell->shows, 0);
  EXPECT_FALSE(shell->tray_handler);
}

TEST_F(AppSetupTest, RunsAndAnswersOnItsSocket) {
  auto ctx = context();
  ASSERT_EQ(app_setup(ctx, false), SetupOutcome::running);
  EXPECT_TRUE(ctx.app_lock);
  ASSERT_TRUE(ctx.state && ctx.notifier && ctx.manager && ctx.relay && ctx.browsers);
  EXPECT_FALSE(ctx.state->sync_node->get());
  EXPECT_EQ(shell->shows, 1);
  EXPECT_EQ(shell->themes, std::vector<session::Theme>{session::Theme::system});
  {
    // Keep-awake is applied once: its holder waits for the paired-device flag.
    std::lock_guard lock((*ctx.manager)->keep_awake_mutex);
    ASSERT_TRUE((*ctx.manager)->keep_awake);
    EXPECT_FALSE((*ctx.manager)->keep_awake->running());
  }
  // The sessions are graded with the data folder's trust store.
  EXPECT_TRUE(session::grading::grading_store_of(*ctx.manager));
  EXPECT_EQ(testing::mode_of(data / "live.sock") & 0777, 0600u);

  // The message `qb notify` sends, for a session that does not run here.
  EXPECT_EQ(exchange_unix_line(data / "live.sock",
                          "{\"message\":\"done\",\"session\":\"nope\",\"title\":null,\"type\":\"notify\"}\n"),
            "{\"error\":\"no Quillbarrow session nope is running here\",\"ok\":false}");
  EXPECT_EQ(exchange_unix_line(data / "live.sock", "{\"type\":\"show\"}\n", 100), "");
  EXPECT_TRUE(shell->wait_for([&] { return shell->shows == 2; }));
  // Run events reach the windows and the phones' replay list.
  exchange_unix_line(data / "live.sock", "{\"type\":\"step\",\"n\":1}\n", 0);
  EXPECT_TRUE(shell->wait_for([&] { return !shell->emitted.empty(); }));
  // The relay records right after the windows get the event.
  EXPECT_TRUE(testing::poll_until([&] { return !ctx.relay->snapshot().empty(); }));
  EXPECT_EQ(ctx.relay->snapshot(), std::vector<Json>{Json::parse(R"({"type":"step","n":1})")});

  // A second start of the same data folder leaves and brings the first copy's window forward.
  auto second = context();
  EXPECT_EQ(app_setup(second, false), SetupOutcome::leave);
  EXPECT_TRUE(shell->wait_for([&] { return shell->shows == 3; }));
  // ... but not when it was started at login.
  auto login = context({"quillbarrow", "--background"});
  EXPECT_EQ(app_setup(login, false), SetupOutcome::leave);
  EXPECT_FALSE(shell->wait_for([&] { return shell->shows == 4; }));

  // The tray menu.
  shell->tray_handler("tray:note");
  shell->tray_handler("tray:other");
  EXPECT_TRUE(shell->exits.empty());
  shell->tray_handler("tray:open");
  EXPECT_EQ(shell->shows, 4);
  shell->tray_handler("tray:quit");
  EXPECT_EQ(shell->exits, std::vector<int>{0});
}

// The part before the window leaves the rest for later, yet a second copy already hands over to
// this one: live.sock answers, and the window is brought forward.
TEST_F(AppSetupTest, BeforeTheWindowServesTheSocketAndLeavesTheRest) {
  auto ctx = context();
  ASSERT_EQ(setup_before_window(ctx), SetupOutcome::running);
  ASSERT_TRUE(ctx.state && ctx.notifier && ctx.manager && ctx.relay && ctx.browsers && ctx.control);
  EXPECT_EQ(shell->shows, 1);
  EXPECT_EQ(shell->themes, std::vector<session::Theme>{session::Theme::system});
  EXPECT_FALSE(shell->tray_handler);

  auto second = context();
  EXPECT_EQ(app_setup(second, false), SetupOutcome::leave);
  EXPECT_TRUE(shell->wait_for([&] { return shell->shows == 2; }));
  EXPECT_FALSE(second.state || second.control);

  auto rest = setup_after_window(ctx, false);
  for (auto& step : rest) step();
  ASSERT_TRUE(shell->tray_handler);
  shell->tray_handler("tray:open");
  EXPECT_EQ(shell->shows, 3);
}

TEST_F(AppSetupTest, BackgroundStartKeepsTheWindowHidden) {
  auto ctx = context({"quillbarrow", "--background"});
  ASSERT_EQ(app_setup(ctx, false), SetupOutcome::running);
  EXPECT_EQ(shell->shows, 0);
  EXPECT_TRUE(shell->tray_handler);
}

// With relays off (nothing leaves the machine), the endpoint comes up in the background and the
// sync commands start to work without a restart.
TEST_F(AppSetupTest, PeerEndpointFillsTheSyncSlot) {
  testing::write_file(data / "config.toml", "[sync]\nrelay = false\ndevice_name = \"desk\"\n");
  auto ctx = context();
  ASSERT_EQ(app_setup(ctx), SetupOutcome::running);
  ASSERT_TRUE(testing::poll_until([&] { return ctx.state->sync_node->get() != nullptr; }));
  Json status = run_desktop_command(ctx, "api", {{"name", "sync_status"}, {"args", Json::object()}});
  EXPECT_EQ(status.at("name"), "desk") << status.dump();
  EXPECT_TRUE(std::filesystem::exists(data / "sync" / "port"));
}

TEST(AppLock, OutcomesAndInheritance) {
  testing::TempDir dir;
  auto first = take_app_lock(dir / "a" / "b");
  ASSERT_TRUE(std::holds_alternative<LockHeld>(first));
  EXPECT_TRUE(std::holds_alternative<LockBusy>(take_app_lock(dir / "a" / "b")));
  // Children must not keep the lock: every descriptor on app.lock is close-on-exec.
  int on_lock = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != dir / "a" / "b" / "app.lock") continue;
    ++on_lock;
    EXPECT_TRUE(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(on_lock, 1);

  testing::write_file(dir / "file", "x");
  auto failed = take_app_lock(dir / "file" / "data");
  ASSERT_TRUE(std::holds_alternative<LockFailed>(failed));
  EXPECT_NE(std::get<LockFailed>(failed).error.find((dir / "file").string() + " is a file, not a folder"),
            std::string::npos)
      << std::get<LockFailed>(failed).error;
}

TEST(AppLock, BackgroundFlagIsOneWholeArgument) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  } cases[] = {
      {{"quillbarrow", "--background"}, true},
      {{"--background"}, true},
      {{"quillbarrow", "x", "--background", "y"}, true},
      {{"quillbarrow", "--background=1"}, false},
      {{"quillbarrow", "--BACKGROUND"}, false},
      {{"quillbarrow", "-background"}, false},
      {{"quillbarrow"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_background_flag(c.args), c.background) << c.args.back();
}

}  // namespace
}  // namespace qb::desktop::app
