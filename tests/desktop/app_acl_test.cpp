// The real app's window: every call a page makes through the app's message handler is decided by
// the grant table before it runs, driven by WebKit's WebDriver.
#include <gtest/gtest.h>

#include "desktop/ui_driver.hpp"
#include "testing/poll.hpp"

namespace qb::desktop {
namespace {

using ui_testing::GroupProcess;
using ui_testing::UiDriver;

TEST(AppAclTest, TheGrantTableDecidesEveryShellCallOfTheMainWindow) {
  for (const char* program : {"Xvfb", "dbus-run-session", "WebKitWebDriver"})
    if (!ui_testing::has_program(program)) GTEST_SKIP() << program << " is not installed";
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  testing::write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n");
  std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms(0755));
  GroupProcess driver(testing::on_own_desktop({"WebKitWebDriver", "--port=0"}),
                      {{"QUILLBARROW_HOME", (dir / "data").string()},
                       {"HOME", (dir / "home").string()},
                       {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                       {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                      dir / "driver.log");
  Json caps = {{"webkitgtk:browserOptions",
                {{"binary", (testing::bin_dir() / "quillbarrow").string()}, {"args", {"--automation"}}}}};
  const int port = ui_testing::listening_port_in_group(driver.pid(), "WebKitWebDriver");
  ASSERT_NE(port, 0) << driver.output();
  std::unique_ptr<UiDriver> app;
  std::exception_ptr refused;
  // Without a session the last refusal is thrown below.
  (void)testing::poll_until(
      [&] {
        try {
          app = std::make_unique<UiDriver>(
              core::webtest::new_webdriver_session(caps, "http://127.0.0.1:" + std::to_string(port)));
        } catch (const std::exception&) {
          refused = std::current_exception();
        }
        return app != nullptr;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!app) std::rethrow_exception(refused);
  ASSERT_TRUE(app->wait_until("window.__QB_INVOKE_KEY__")) << driver.output();
  // Each call's reply as {"ok": value} or {"error": message}.
  Json replies = app->run(R"JS(
    const call = (cmd, args) => window.webkit.messageHandlers.qb
        .postMessage({key: window.__QB_INVOKE_KEY__, cmd, args: args || {}})
        .then(ok => ({ok: ok === undefined ? null : ok}), e => ({error: e.message}));
    return Promise.all([
      call('plugin:app|version'),
      call('plugin:app|name'),
      call('plugin:window|title'),
      call('plugin:window|close'),
      call('plugin:app|exit'),
      call('plugin:notification|notify', {title: 'x'}),
      call('plugin:window|start_dragging'),
      call('plugin:opener|open_url', {url: 'https://example.com/page'}),
      call('plugin:opener|open_url', {url: 'file:///etc/passwd'}),
      call('plugin:window|is_visible'),
    ]);)JS");
  EXPECT_EQ(replies, Json::parse(R"([
    {"ok": "0.1.4"},
    {"ok": "Quillbarrow"},
    {"ok": "Quillbarrow"},
    {"error": "Command plugin:window|close not allowed by ACL"},
    {"error": "Command plugin:app|exit not allowed by ACL"},
    {"error": "Command plugin:notification|notify not allowed by ACL"},
    {"error": "Command start_dragging not found"},
    {"ok": null},
    {"error": "not allowed to open `file:///etc/passwd`"},
    {"ok": true}
  ])")) << driver.output();
  const auto opened = dir / "bin" / "xdg-open.log";
  EXPECT_TRUE(testing::poll_until([&] { return std::filesystem::exists(opened) && testing::read_file(opened).ends_with('\n'); }));
  EXPECT_EQ(testing::read_file(opened), "https://example.com/page\n");

  // A call without this run's key is dropped unanswered (the promise settles with nothing) and
  // runs nothing; one with the key and no command name is told so.
  Json forged = app->run(R"JS(
    const send = message => window.webkit.messageHandlers.qb.postMessage(message)
        .then(ok => ({ok: ok === undefined ? null : ok}), e => ({error: e.message}));
    const open = {cmd: 'plugin:opener|open_url', args: {url: 'https://example.com/forged'}};
    return Promise.all([
      send({...open, key: 'not-the-key'}),
      send(open),
      send({key: window.__QB_INVOKE_KEY__}),
      send('plugin:app|version'),
    ]);)JS");
  EXPECT_EQ(forged, Json::parse(R"([{"ok": null}, {"ok": null}, {"error": "invalid call: no command name"},
                                    {"ok": null}])"))
      << driver.output();
  // A page's call to the core API with a 50 MB title is refused, naming the limit (a reply object
  // with an "error" member would read as WebDriver's own).
  Json huge = app->run(R"JS(
    return window.webkit.messageHandlers.qb
        .postMessage({key: window.__QB_INVOKE_KEY__, cmd: 'api',
                      args: {name: 'add_goal', args: {text: 'x'.repeat(50 << 20)}}})
        .then(ok => ({ok}), e => ({refused: e.message}));)JS");
  EXPECT_EQ(huge, Json({{"refused", "too long: a title of 52428800 characters (at most 1000)"}})) << driver.output();
  // The refused close left the window as it was; the allowed URLs reached the desktop's handler,
  // the forged one did not.
  EXPECT_EQ(app->run("return document.visibilityState;"), "visible");
  EXPECT_EQ(app->run(R"JS(
    return window.webkit.messageHandlers.qb
        .postMessage({key: window.__QB_INVOKE_KEY__, cmd: 'plugin:opener|open_url', args: {url: 'https://example.com/last'}})
        .then(() => 'sent');)JS"),
            "sent");
  EXPECT_TRUE(testing::poll_until([&] { return testing::read_file(opened).ends_with("/last\n"); }));
  EXPECT_EQ(testing::read_file(opened), "https://example.com/page\nhttps://example.com/last\n");
}

}  // namespace
}  // namespace qb::desktop
