/*
 * Sends page calls through a real router, built on the generated app context, and compares the
 * reply or the error text with what the calling window and origin should get. The fixture replaces
 * the effects that would leave the test: opened URLs go to a script that logs them, app commands
 * to a recorder, a restart to a counter. Configuration is redirected into a temporary folder, so a
 * test can check on disk that a refused call left nothing behind. The plain tests after the
 * fixture call the URL scope, window state and login entry functions directly, without the router.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "desktop/shell/app_context.hpp"
#include "desktop/shell/desktop_files.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/page_calls.hpp"
#include "desktop/shell/shell_plugins.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::shell {
namespace {

namespace fs = std::filesystem;

// The lines the fake opener wrote, sorted, waiting up to five seconds for `count` of them.
std::vector<std::string> shell_calls_opened(const fs::path& log, size_t count) {
  std::vector<std::string> lines;
  // The caller compares the lines seen.
  (void)testing::poll_until(
      [&] {
        // Each attempt reads the whole log again, so lines kept from an earlier attempt would be
        // counted twice.
        lines.clear();
        if (fs::exists(log)) {
          std::istringstream in(testing::read_file(log));
          for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        // On a timeout the lines found so far are still returned, so the caller's comparison fails
        // showing what did arrive.
        return lines.size() >= count;
      },
      std::chrono::seconds(5));
  std::sort(lines.begin(), lines.end());  // the handlers run side by side
  return lines;
}

// The real context, authority and shell commands, with a recording stand-in for xdg-open, the
// app's command table and the restart.
class ShellCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    // The script appends its first argument as one line to a file named after itself, which is the
    // fake-open.log in the temporary folder that the opener test reads.
    testing::write_file(dir / "fake-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n");
    fs::permissions(dir / "fake-open", fs::perms(0755));
    context = generated_app_context(embedded_asset_table());
    // The router is an optional because it needs the authority from the context, which exists only
    // once the line above has run. The handler echoes the command name and arguments, so a reply
    // shows both what ran and what it was given.
    router.emplace(context.authority, [this](const std::string& name, const Json& args) {
      app_calls.push_back(name);
      return Json{{"ran", name}, {"args", args}};
    });
    ShellActions actions;
    actions.opener = (dir / "fake-open").string();
    actions.executable = "/opt/qb/quillbarrow";
    actions.restart = [this] { ++restarts; };
    auto updater = std::make_shared<Updater>(updater_source(context.settings), context.package.version,
                                             HttpClientOptions{}, dir / "installed");
    add_shell_plugins(*router, context, updater, actions);
  }

  // Passes the call through the router as a page in that window would make it. A refusal comes out
  // as a thrown Error, not as a reply.
  Json call(const std::string& key, const std::string& window, Json args = Json::object(), bool remote = false) {
    PageCall page{key, window, window,
                  remote ? CallOrigin::remote_page("https://example.com/") : CallOrigin::local(), std::move(args)};
    return router->route(page);
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  AppContext context;
  std::optional<PageCallRouter> router;
  std::vector<std::string> app_calls;
  std::atomic<int> restarts = 0;
};

TEST_F(ShellCallsTest, EveryCallIsDecidedBeforeItRuns) {
  struct Case {
    std::string key;
    std::string window;
    Json args;
    bool remote;
    std::string expected;  // the reply as JSON, or the whole error
  };
  // Window names are matched exactly, so "Main" is refused where "main" is granted. A refusal
  // names the whole key, while a granted call that nothing answers names just the command, as in
  // "start_dragging not found". Replies are dumped with their keys sorted, so "args" comes before
  // "ran" although the handler lists them the other way round.
  const std::vector<Case> cases = {
      {"plugin:app|version", "main", {}, false, "\"0.1.4\""},
      {"plugin:app|name", "microbrowser", {}, false, "\"Quillbarrow\""},
      {"plugin:app|identifier", "main", {}, false, "\"com.quillbarrow.desktop\""},
      {"plugin:app|version", "settings", {}, false, "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", "Main", {}, false, "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", "main", {}, true, "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|app_hide", "main", {}, false, "Command plugin:app|app_hide not allowed by ACL"},
      {"plugin:process|exit", "main", {}, false, "Command plugin:process|exit not allowed by ACL"},
      {"plugin:window|close", "microbrowser", {}, false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:opener|open_path", "main", {{"path", "/etc"}}, false, "Command plugin:opener|open_path not allowed by ACL"},
      // Granted, but no command of this router answers it.
      {"plugin:window|start_dragging", "main", {}, false, "Command start_dragging not found"},
      {"plugin:menu|new", "microbrowser", {}, false, "Command new not found"},
      // The app's own commands: any window of a local page, never a remote page.
      {"api", "main", {{"name", "goals"}}, false, R"({"args":{"name":"goals"},"ran":"api"})"},
      {"setup_status", "settings", Json::object(), false, R"({"args":{},"ran":"setup_status"})"},
      {"api", "main", {}, true, "Command api not allowed by ACL"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Reply and error message land in the same string, so one expected column serves both. A text
    // reply keeps its JSON quotes, which tells it apart from an error.
    try {
      got = call(c.key, c.window, c.args, c.remote).dump();
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.key << " from " << c.window << (c.remote ? " (remote)" : "");
  }
  // The refused remote "api" call must not have reached the handler, nor the granted plugin
  // commands that were not found.
  EXPECT_EQ(app_calls, (std::vector<std::string>{"api", "setup_status"}));
}

TEST_F(ShellCallsTest, RefusedCommandsDoNotRun) {
  // Handlers exist for these, yet no window holds a grant for them.
  for (const char* key : {"plugin:autostart|enable", "plugin:autostart|is_enabled"})
    EXPECT_EQ(testing::error_of([&] { call(key, "main"); }), std::string("Command ") + key + " not allowed by ACL");
  EXPECT_FALSE(autostart_enabled("Quillbarrow"));
  EXPECT_FALSE(fs::exists(dir / "config" / "autostart"));

  EXPECT_EQ(testing::error_of([&] { call("plugin:process|restart", "other"); }),
            "Command plugin:process|restart not allowed by ACL");
  // Checked between the two calls, so the count of 1 below can come only from the granted window.
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(call("plugin:process|restart", "main"), Json(nullptr));
  EXPECT_EQ(restarts, 1);
}

TEST_F(ShellCallsTest, TheOpenerLetsOutOnlyWhatItsScopeAllows) {
  // Scheme and host come out in lower case and the space as %20, as the log comparison below
  // expects.
  EXPECT_EQ(call("plugin:opener|open_url", "main", {{"url", "HTTPS://Example.com/a b?q=1"}}), Json(nullptr));
  EXPECT_EQ(call("plugin:opener|open_url", "microbrowser", {{"url", "mailto:someone@example.com"}}), Json(nullptr));
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "app://main/index.html", "ftp://example.com/",
                          "/usr/bin/xterm", "--help", "not a url"})
    EXPECT_EQ(testing::error_of([&] { call("plugin:opener|open_url", "main", {{"url", url}}); }),
              std::string("not allowed to open `") + url + "`");
  EXPECT_EQ(testing::error_of([&] { call("plugin:opener|open_url", "main", {{"url", 7}}); }),
            "invalid args `url`: expected text");
  // What the desktop's handler received: the URLs as parsed and written again.
  EXPECT_EQ(shell_calls_opened(dir / "fake-open.log", 2),
            (std::vector<std::string>{"https://example.com/a%20b?q=1", "mailto:someone@example.com"}));
  // Without this the wait for one line below would be met at once by the two URLs already logged.
  fs::remove(dir / "fake-open.log");

  fs::create_directories(dir / "folder");
  testing::write_file(dir / "folder" / "notes.txt", "x");
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", "main", {{"path", (dir / "folder" / "notes.txt").string()}}),
            Json(nullptr));
  // Revealing a file opens the folder that holds it, not the file.
  EXPECT_EQ(shell_calls_opened(dir / "fake-open.log", 1), std::vector<std::string>{(dir / "folder").string()});
  EXPECT_EQ(testing::error_of([&] { call("plugin:opener|reveal_item_in_dir", "main", {{"path", "folder"}}); }),
            "cannot show `folder`: not an absolute path");
}

TEST(OpenerScopeTest, AllowAndDenyEntriesMatchTheWholeUrl) {
  ResolvedScope scope;
  scope.allow = {Json{{"url", "https://*"}}, Json{{"url", "tel:*"}}};
  scope.deny = {Json{{"url", "https://blocked.example/*"}}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/x", "https://example.com/x"},
      {"tel:+123", "tel:+123"},
      {"https://blocked.example/page", ""},
      {"http://example.com/", ""},
      {"xhttps://example.com/", ""},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(url_in_scope(scope, url), expected) << url;
  // With a null scope nothing is granted, so even an https URL is refused.
  EXPECT_EQ(testing::error_of([] { open_url(nullptr, "https://example.com/", "true"); }),
            "not allowed to open `https://example.com/`");
}

TEST(WindowStateFileTest, PlacesRoundTripAndDamageIsForgotten) {
  testing::TempDir dir;
  auto file = dir / "config" / "com.quillbarrow.desktop" / ".window-state.json";
  // A file that does not exist reads as no saved places, not as an error.
  EXPECT_TRUE(read_window_states(file).empty());
  WindowStates states;
  // The first four values are x, y, width and height. The two windows have opposite flags, so
  // every flag makes the trip both as true and as false, and x also as a negative number.
  states["main"] = WindowState{40, 30, 1200, 800, true, false, true, false};
  states["microbrowser"] = WindowState{-20, 0, 640, 480, false, true, false, true};
  // The folders above the file do not exist yet; writing has to create them.
  write_window_states(file, states);
  EXPECT_EQ(read_window_states(file), states);

  // Bad entries are dropped one by one: a zero width, an array in place of an object and a width
  // given as text lose their own window, while "main" survives with its unknown "prev_x" ignored.
  testing::write_file(file, R"({"main": {"width": 900, "height": 700, "x": 5, "y": 6, "prev_x": 1,
    "visibleOnAllWorkspaces": true}, "tiny": {"width": 0, "height": 10}, "odd": [1], "nan": {"width": "wide", "height": 5}})");
  auto read = read_window_states(file);
  ASSERT_EQ(read.size(), 1u);
  // The entry sets one flag but two are expected true, so a flag left out is not simply false.
  EXPECT_EQ(read.at("main"), (WindowState{5, 6, 900, 700, false, true, true, false}));
  // Here the whole file is given up: empty, cut off, an array at the top, or a key given twice.
  for (const char* damaged : {"", "{", "[]", "{\"main\": {\"width\": 1, \"width\": 2, \"height\": 3}}"}) {
    testing::write_file(file, damaged);
    EXPECT_TRUE(read_window_states(file).empty()) << damaged;
  }
}

TEST(AutostartFileTest, TheLoginEntryStartsTheExecutableInTheBackground) {
  EXPECT_EQ(autostart_entry("Quillbarrow", "/opt/qb/quillbarrow"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillbarrow\n"
            "Exec=/opt/qb/quillbarrow --background\nStartupNotify=false\nTerminal=false\n");
  // Two layers of escaping apply. Inside the quotes a backslash goes before a dollar sign, a quote
  // or a backslash, then the desktop entry format doubles every backslash: one in the path becomes
  // two, then four. A percent sign is doubled because a single one starts a field code in Exec.
  const std::vector<std::pair<std::string, std::string>> execs = {
      {"/home/a b/qb", "Exec=\"/home/a b/qb\" --background\n"},
      {"/home/x/100%/qb", "Exec=/home/x/100%%/qb --background\n"},
      {"/home/$USER/q\"b", "Exec=\"/home/\\\\$USER/q\\\\\"b\" --background\n"},
      {"/home/back\\slash/qb", "Exec=\"/home/back\\\\\\\\slash/qb\" --background\n"},
  };
  // The leading newline ties the match to the start of a line and the trailing one to its end, so
  // the whole Exec line is compared.
  for (const auto& [path, exec] : execs)
    EXPECT_NE(autostart_entry("Quillbarrow", path).find("\n" + exec), std::string::npos)
        << autostart_entry("Quillbarrow", path);
  // A line break in the path would end the Exec line and let the rest pass as another key, so it
  // is refused, not escaped.
  EXPECT_EQ(testing::error_of([] { autostart_entry("Quillbarrow", "/tmp/a\nExec=evil"); }),
            "cannot start `/tmp/a\nExec=evil` at login: the path holds a control character");

  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_FALSE(autostart_enabled("Quillbarrow"));
  enable_autostart("Quillbarrow", "/opt/qb/quillbarrow");
  EXPECT_TRUE(autostart_enabled("Quillbarrow"));
  EXPECT_EQ(testing::read_file(dir / "config" / "autostart" / "Quillbarrow.desktop"),
            autostart_entry("Quillbarrow", "/opt/qb/quillbarrow"));
  disable_autostart("Quillbarrow");
  EXPECT_FALSE(autostart_enabled("Quillbarrow"));
  disable_autostart("Quillbarrow");  // already off

  // A relative XDG_CONFIG_HOME is not used.
  env.set("XDG_CONFIG_HOME", "relative/config");
  // HOME is set so that the fallback, its .config folder, also lies in the temporary folder.
  env.set("HOME", (dir / "home").string());
  EXPECT_EQ(autostart_file("Quillbarrow"), dir / "home" / ".config" / "autostart" / "Quillbarrow.desktop");
}

}  // namespace
}  // namespace qb::desktop::shell
