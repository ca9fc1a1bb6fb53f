// The microbrowser's windows and commands with a recording window shell: dock and pop-out, the
// replay list, the close rule; with a real chromium: open_browser and remote_browser on
// live.sock, a paired device's requests, the browser closed at exit, and a browser left behind by
// an earlier run ended at the next start.
#include "desktop/microbrowser/microbrowser.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/webtest/chrome.hpp"
#include "core/webtest/page.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/recording_shell.hpp"
#include "testing/errors.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"
#include "testing/unix_line.hpp"

namespace qb::desktop {
namespace {

using app::app_setup;
using app::handle_microbrowser_request;
using app::run_desktop_command;
using app::SetupOutcome;

using namespace std::chrono_literals;
namespace webtest = core::webtest;

bool microbrowser_chromium_absent() { return !webtest::find_on_path("chromedriver") || !webtest::find_on_path("chromium"); }

// Polls `done` for up to `limit`.
template <typename Done>
bool microbrowser_eventually(Done done, std::chrono::milliseconds limit = 60s) {
  return qb::testing::poll_until(done, limit, 50ms);
}

class MicrobrowserDesktop : public ::testing::Test {
 protected:
  MicrobrowserDesktop() {
    env.set("QUILLBARROW_HOME", data.string()).set("HOME", (dir / "home").string());
    std::filesystem::create_directories(dir / "home");
    shell = std::make_shared<fakes::RecordingShell>();
  }
  size_t dock_events() {
    std::lock_guard lock(shell->mutex);
    return size_t(std::count_if(shell->emitted.begin(), shell->emitted.end(),
                                [](const auto& e) { return e.event == "microbrowser-dock"; }));
  }
  int shows() {
    std::lock_guard lock(shell->mutex);
    return shell->shows;
  }

  testing::TempDir dir;
  std::filesystem::path data = dir / "data";
  testing::ScopedEnv env;
  std::shared_ptr<fakes::RecordingShell> shell;
};

TEST_F(MicrobrowserDesktop, DockPopOutReplayAndTheCloseRule) {
  DesktopContext context(shell, {"quillbarrow"});
  context.relay = remote::server::new_microbrowser_hub();
  context.browser_slot = std::make_shared<webtest::BrowserSlot>();
  auto run = [&](const std::string& name) { return run_desktop_command(context, name, Json::object()); };

  // Pop-out twice: made once, then only shown and focused.
  EXPECT_EQ(run("microbrowser_popout"), nullptr);
  EXPECT_EQ(run("microbrowser_popout"), nullptr);
  ASSERT_EQ(shell->opened.size(), 1u);
  const WindowRequest& made = shell->opened[0];
  EXPECT_EQ(std::tie(made.label, made.page, made.title), std::make_tuple("microbrowser", "index.html#microbrowser",
                                                                         "Microbrowser"));
  EXPECT_EQ(std::vector<int>({made.width, made.height, made.min_width, made.min_height}),
            std::vector<int>({400, 800, 320, 520}));
  // Docking destroys the pop-out; without one the dock event and the main window still come.
  EXPECT_EQ(run("microbrowser_dock"), nullptr);
  EXPECT_EQ(run("microbrowser_dock"), nullptr);
  EXPECT_EQ(shell->window_ops,
            std::vector<std::string>({"open microbrowser", "show microbrowser", "destroy microbrowser"}));
  ASSERT_EQ(shell->emitted.size(), 2u);
  for (const auto& e : shell->emitted) EXPECT_EQ(std::tie(e.event, e.payload), std::make_tuple("microbrowser-dock", Json()));
  EXPECT_EQ(shell->shows, 2);

  // A window that cannot be made: the window system's text.
  shell->open_error = "no display";
  EXPECT_EQ(testing::error_of([&] { run("microbrowser_popout"); }), "no display");

  // The replay list, copied.
  EXPECT_EQ(run("microbrowser_replay").dump(), R"({"events":[]})");
  context.relay->record(Json::parse(R"({"type":"run_start","run_id":"r1"})"));
  context.relay->record(Json::parse(R"({"type":"step","run_id":"r1","index":0})"));
  EXPECT_EQ(run("microbrowser_replay").dump(),
            R"({"events":[{"run_id":"r1","type":"run_start"},{"index":0,"run_id":"r1","type":"step"}]})");

  EXPECT_EQ(testing::error_of([&] { run("microbrowser_browse"); }),
            "invalid args `args` for command `microbrowser_browse`: command microbrowser_browse missing required key "
            "args");
  // An action for a closed browser gets the browser actions' own answer.
  EXPECT_EQ(testing::error_of([&] {
              run_desktop_command(context, "microbrowser_browse", {{"args", {{"action", "tap"}}}});
            }),
            "the browser isn't open; enter a web address");
}

TEST_F(MicrobrowserDesktop, OtherWindowsHideWhenClosedAndRemoteBrowsersWaitForTheRegistry) {
  DesktopContext context(shell, {"quillbarrow"});
  context.browser_slot = std::make_shared<webtest::BrowserSlot>();
  microbrowser::MicrobrowserApp app = microbrowser::microbrowser_app(context);
  shell->set_run_event_handler([&app](RunEvent& event) { microbrowser::handle_run_event(app, event); });
  shell->windows.push_back("microbrowser");
  EXPECT_FALSE(shell->request_close("main"));
  EXPECT_TRUE(shell->request_close("microbrowser"));
  EXPECT_FALSE(shell->request_close("settings"));
  EXPECT_EQ(shell->window_ops, std::vector<std::string>({"hide main", "hide settings"}));
  EXPECT_EQ(shell->windows, std::vector<std::string>{"main"});

  // A paired device reaches only the browser, its test runs and screenshots.
  EXPECT_EQ(testing::error_of([&] { handle_microbrowser_request(context, "complete_task", {{"id", 1}}); }),
            "`complete_task` is not available from a phone");

  EXPECT_EQ(microbrowser::run_remote_browser_request(app, {{"type", "remote_browser"}, {"action", "list"}}).dump(),
            R"({"error":"remote browsers aren't ready yet","ok":false})");
  context.browsers = std::make_shared<remote::browsers::BrowserRegistry>();
  EXPECT_EQ(microbrowser::run_remote_browser_request(microbrowser::microbrowser_app(context),
                                                     {{"type", "remote_browser"}, {"action", "list"}})
                .dump(),
            R"({"ok":true,"value":{"browsers":[]}})");
}

// The running app with a real chromium: open_browser opens the page and docks it; a second one
// only reveals; with the pop-out no dock; a paired device's requests; the browser ends at exit.
TEST_F(MicrobrowserDesktop, OpenBrowserOnTheSocketThenCloseAtExit) {
  if (microbrowser_chromium_absent()) GTEST_SKIP() << "chromium is not installed";
  testing::write_file(dir / "site" / "one.html", "<!doctype html><title>One</title><p>one</p>");
  testing::write_file(dir / "site" / "two.html", "<!doctype html><title>Two</title><p>two</p>");
  testing::LoopbackPages pages(dir / "site");
  ASSERT_TRUE(pages.serving());
  DesktopContext context(shell, {"quillbarrow"});
  ASSERT_EQ(app_setup(context, false), SetupOutcome::running);
  const std::filesystem::path socket = data / "live.sock";
  auto page = [&] { return run_desktop_command(context, "microbrowser_browse", {{"args", {{"action", "state"}}}}); };

  testing::exchange_unix_line(socket, Json{{"type", "open_browser"}, {"url", pages.url("/one.html")}}.dump() + "\n", 0);
  ASSERT_TRUE(microbrowser_eventually([&] { return dock_events() == 1; })) << "no dock event";
  EXPECT_EQ(shows(), 2);  // the start, then the reveal
  EXPECT_EQ(page().value("url", ""), pages.url("/one.html"));
  ASSERT_TRUE(std::filesystem::exists(data / "browser.json"));

  // Already open: the page stays, the microbrowser is revealed again.
  testing::exchange_unix_line(socket, Json{{"type", "open_browser"}, {"url", pages.url("/two.html")}}.dump() + "\n", 0);
  ASSERT_TRUE(microbrowser_eventually([&] { return dock_events() == 2; }));
  EXPECT_EQ(page().value("url", ""), pages.url("/one.html"));

  // Popped out: neither the dock event nor the main window.
  run_desktop_command(context, "microbrowser_popout", Json::object());
  testing::exchange_unix_line(socket, "{\"type\":\"open_browser\"}\n", 0);
  EXPECT_FALSE(microbrowser_eventually([&] { return dock_events() == 3 || shows() == 4; }, 1500ms));

  // A paired device: a browser action and the core's test runs.
  Json went = handle_microbrowser_request(context, "browse", {{"action", "go"}, {"url", pages.url("/two.html")}});
  // The state is a snapshot: on a busy machine the title may not be readable yet when it is
  // taken, so the page is asked again until it tells.
  EXPECT_TRUE(microbrowser_eventually([&] { return page().value("title", "") == "Two"; })) << went.value("url", "");
  EXPECT_EQ(handle_microbrowser_request(context, "test_runs", Json::object()).dump(), R"({"runs":[]})");

  // Remote browsers: the registry answers through the socket.
  EXPECT_EQ(testing::exchange_unix_line(socket, "{\"type\":\"remote_browser\",\"action\":\"list\"}\n", 5000),
            R"({"ok":true,"value":{"browsers":[]}})");

  // Quit: the session ends, browser.json goes, the slot is empty; other windows only hide.
  const webtest::Shared shared = webtest::read_shared_browser();
  webtest::WdSession attached = webtest::attach_webdriver_session(shared.webdriver, shared.session);
  ASSERT_NO_THROW(webtest::current_url(attached));
  const auto quit_at = std::chrono::steady_clock::now();
  shell->tray_handler("tray:quit");
  // The exit waits at most five seconds; on a loaded machine the close may finish just after.
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 6s);
  EXPECT_EQ(shell->exits, std::vector<int>{0});
  EXPECT_TRUE(microbrowser_eventually([&] { return !std::filesystem::exists(data / "browser.json"); }, 20s));
  EXPECT_TRUE(microbrowser_eventually([&] {
    std::lock_guard guard(context.browser_slot->lock);
    return !context.browser_slot->browser;
  }, 20s));
  EXPECT_THROW(webtest::current_url(attached), Error);
}

// An app that was killed left its browser.json naming a live session: the next start ends it.
TEST_F(MicrobrowserDesktop, ABrowserLeftBehindIsEndedAtTheNextStart) {
  if (microbrowser_chromium_absent()) GTEST_SKIP() << "chromium is not installed";
  std::optional<webtest::Browser> left = webtest::open_microbrowser("data:text/html,<title>Left</title>", core::TestConfig{});
  ASSERT_TRUE(std::filesystem::exists(data / "browser.json"));
  ASSERT_NO_THROW(webtest::current_url(*left->driver));

  DesktopContext context(shell, {"quillbarrow"});
  ASSERT_EQ(app_setup(context, false), SetupOutcome::running);
  EXPECT_TRUE(microbrowser_eventually([&] { return !std::filesystem::exists(data / "browser.json"); }, 20s));
  EXPECT_TRUE(microbrowser_eventually([&] {
    try {
      webtest::current_url(*left->driver);
      return false;
    } catch (const Error&) {
      return true;
    }
  }, 20s));
  left.reset();
}

}  // namespace
}  // namespace qb::desktop
