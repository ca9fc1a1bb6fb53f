// The two ways the UI tests run the pages: headless chromium against `qb serve --static`, with
// the app's message handler replaced by a recording double, and the real desktop app under a
// virtual display, driven through its own window by WebKit's WebDriver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/webtest/page.hpp"
#include "desktop/ui_driver.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::ui_testing {

// Text that would run or break out of markup if it were ever taken as HTML.
inline constexpr const char* kHostileMarkup = "<img src=x onerror=\"window.__pwned=1\"></script><b>bold</b>";

// The app's message handler as the pages find it. It records every call in `window.__calls` and
// answers from `window.__replies` (which a test may change), keyed by the command or, for
// `session`, by "session:<name>": a value, {"error": text} for a refusal, or {"sequence": [...]}
// for one value per call, the last one repeated. A settings save with no scripted reply answers
// with the saved settings, as the app does.
inline std::string bridge_double(const Json& replies) {
  return "window.__QB_INVOKE_KEY__ = 'key-1234';\n"
         "window.__calls = [];\n"
         "window.__replies = " + replies.dump() + ";\n" + R"JS(
window.webkit = { messageHandlers: { qb: { postMessage(message) {
  const call = JSON.parse(JSON.stringify(message));
  window.__calls.push(call);
  const name = call.cmd === 'session' ? 'session:' + call.args.name : call.cmd;
  let reply = window.__replies[name];
  if (reply && Array.isArray(reply.sequence)) reply = reply.sequence.length > 1 ? reply.sequence.shift() : reply.sequence[0];
  if (reply === undefined && name === 'session:set_settings') reply = { sessions: [], settings: call.args.args.settings };
  if (reply && reply.error) return Promise.reject(new Error(reply.error));
  return new Promise((resolve) => setTimeout(() => resolve(reply === undefined ? null : JSON.parse(JSON.stringify(reply))), 10));
} } } };
)JS";
}

// An RFC 3339 instant in UTC as a page shows it in a browser whose zone is UTC (TZ=UTC):
// "2026-12-16T09:30:00.5Z" as "2026-12-16 09:30".
inline std::string shown_utc(const std::string& instant) { return instant.substr(0, 10) + " " + instant.substr(11, 5); }

// Chromium's capabilities: headless, a window of `window_size`, its profile in `profile`.
inline Json chromium_caps(const std::filesystem::path& profile, const std::string& window_size) {
  return {{"browserName", "chrome"},
          {"goog:chromeOptions",
           {{"binary", "/usr/bin/chromium"},
            {"args", {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                      "--disable-background-networking", "--window-size=" + window_size,
                      "--user-data-dir=" + profile.string()}}}}};
}

// A PNG of the page for a person to look at, when QB_UI_SCREENSHOTS names a folder.
inline void screenshot_page(UiDriver& ui, const std::string& name) {
  const char* keep = std::getenv("QB_UI_SCREENSHOTS");
  if (!keep || !*keep) return;
  std::filesystem::create_directories(keep);
  testing::write_file(std::filesystem::path(keep) / name, core::webtest::take_screenshot(ui.session()));
}

// The words of the open dialog that asks before an action: its question, what goes and what
// stays, and its buttons.
inline Json dialog_words(UiDriver& ui) {
  return ui.run("return [...document.querySelectorAll('dialog.confirm-dialog[open] :is(h3, p, button)')].map((e) => e.textContent);");
}

// The real desktop app over `folder`/data (HOME `folder`/home), started by WebKitWebDriver inside
// a virtual display and a session bus of its own; `env` adds to the app's environment. `driver`
// gets the driver's process group; `folder`/display names the display for `import_screen`.
inline std::unique_ptr<UiDriver> start_app_window(const std::filesystem::path& folder,
                                                  std::unique_ptr<GroupProcess>& driver,
                                                  const std::map<std::string, std::string>& env = {},
                                                  const std::string& screen = "1280x800") {
  std::filesystem::create_directories(folder / "home");
  std::filesystem::create_directories(folder / "data");
  std::map<std::string, std::string> app_env = {{"QUILLBARROW_HOME", (folder / "data").string()},
                                                {"HOME", (folder / "home").string()},
                                                {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  for (const auto& [name, value] : env) app_env[name] = value;
  driver = std::make_unique<GroupProcess>(
      testing::on_own_desktop({"sh", "-c", "echo \"$DISPLAY\" > \"$1\"; exec WebKitWebDriver --port=0", "sh",
                               (folder / "display").string()},
                              screen + "x24"),
      app_env, folder / "driver.log");
  Json caps = {{"webkitgtk:browserOptions",
                {{"binary", (testing::bin_dir() / "quillbarrow").string()}, {"args", {"--automation"}}}}};
  const int port = listening_port_in_group(driver->pid(), "WebKitWebDriver");
  if (port == 0) throw std::runtime_error("WebKitWebDriver did not listen: " + driver->output());
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<UiDriver> app;
  std::exception_ptr refused;
  // Without a session the last refusal is thrown below.
  (void)testing::poll_until(
      [&] {
        try {
          app = std::make_unique<UiDriver>(core::webtest::new_webdriver_session(caps, url));
        } catch (const std::exception&) {
          refused = std::current_exception();
        }
        return app != nullptr;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!app) std::rethrow_exception(refused);
  return app;
}

// `import` on the virtual screen of the app over `folder`, which needs its display.
inline testing::ProcessResult import_screen(const std::filesystem::path& folder, std::vector<std::string> args) {
  std::string where = testing::read_file(folder / "display");
  while (!where.empty() && where.back() == '\n') where.pop_back();
  testing::ProcessOptions options;
  options.env["DISPLAY"] = where;
  options.env["XAUTHORITY"] = std::nullopt;
  args.insert(args.begin(), {"import", "-window", "root"});
  return testing::run_process(args, options);
}

// The whole virtual screen of the app over `folder`, to QB_UI_SCREENSHOTS when it names a folder.
inline void screenshot_screen(const std::filesystem::path& folder, const std::string& name) {
  const char* keep = std::getenv("QB_UI_SCREENSHOTS");
  if (!keep || !*keep) return;
  std::filesystem::create_directories(keep);
  import_screen(folder, {(std::filesystem::path(keep) / name).string()});
}

// Headless chromium against `qb serve --static`, each over folders of the test's own.
class ChromiumUi : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"chromium", "chromedriver"})
      if (!has_program(program)) GTEST_SKIP() << program << " is not installed";
    ASSERT_TRUE(std::filesystem::exists(built_ui() / "index.html"));
  }

  // `qb serve` on a free port over the data folder `data` (with `config` as its config.toml when
  // given), serving the UI bundle in `ui`; the server's address.
  std::string serve(const std::filesystem::path& data, const std::string& config = "",
                    const std::filesystem::path& ui = built_ui()) {
    std::filesystem::create_directories(data);
    if (!config.empty()) testing::write_file(data / "config.toml", config);
    server = std::make_unique<GroupProcess>(
        std::vector<std::string>{(testing::bin_dir() / "quillbarrow").string(), "qb", "serve", "--static",
                                 ui.string(), "--port", "0", "--no-sync"},
        std::map<std::string, std::string>{{"QUILLBARROW_HOME", data.string()}, {"HOME", dir.path().string()}},
        dir / "serve.log");
    std::string line = server->wait_for("Serving on ");
    if (line.empty()) ADD_FAILURE() << server->output();
    return line.substr(line.find("http://"));
  }

  // Chromium under its own chromedriver (whose environment `env` adds to).
  UiDriver& browser(const std::string& window_size = "1100,760", const std::map<std::string, std::string>& env = {}) {
    const std::string url = start_chromedriver_group(driver, env, dir / "chromedriver.log");
    Json caps = chromium_caps(dir / "profile", window_size);
    ui = std::make_unique<UiDriver>(core::webtest::new_webdriver_session(caps, url));
    return *ui;
  }

  // Installs the double answering `replies` for every page the browser loads from now on.
  void swap_bridge(const Json& replies) {
    core::webtest::webdriver_post(ui->session(), "/goog/cdp/execute",
                                  {{"cmd", "Page.addScriptToEvaluateOnNewDocument"},
                                   {"params", {{"source", bridge_double(replies)}}}});
  }

  // An app event as the app dispatches it on the window.
  void app_event(const std::string& event, const Json& payload) {
    ui->run("window.dispatchEvent(new CustomEvent('qb:event', {detail: {event: arguments[0], payload: arguments[1]}}));",
            Json::array({event, payload}));
  }

  void screenshot(const std::string& name) { screenshot_page(*ui, name); }

  testing::TempDir dir;
  std::unique_ptr<GroupProcess> server, driver;
  std::unique_ptr<UiDriver> ui;
};

// The real desktop app, started by WebKitWebDriver inside a virtual display and a session bus of
// its own, over the data folder dir/data.
class AppWindowUi : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-run-session", "WebKitWebDriver"})
      if (!has_program(program)) GTEST_SKIP() << program << " is not installed";
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "data");
  }
  void TearDown() override {
    if (HasFailure() && driver) std::fprintf(stderr, "driver and app output:\n%s\n", driver->output().c_str());
  }

  // The app's window; `env` adds to the app's environment.
  UiDriver& start_app(const std::map<std::string, std::string>& env = {}, const std::string& screen = "1280x800") {
    ui = start_app_window(dir.path(), driver, env, screen);
    return *ui;
  }
  testing::ProcessResult import(std::vector<std::string> args) { return import_screen(dir.path(), std::move(args)); }
  void screenshot(const std::string& name) { screenshot_screen(dir.path(), name); }

  testing::TempDir dir;
  std::unique_ptr<GroupProcess> driver;
  std::unique_ptr<UiDriver> ui;
};

}  // namespace qb::desktop::ui_testing
