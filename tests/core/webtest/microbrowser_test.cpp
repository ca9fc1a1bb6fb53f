// The microbrowser's session: starting it in a real chromium (browser.json, profile, user agent,
// page size, the recorded first step), its failures against a scripted WebDriver server, the
// start-up clean-up of a browser left behind, closing, and the small parts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/webtest/browser_input.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/microbrowser.hpp"
#include "core/webtest/page.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::FakeLlm;

class Microbrowser : public ::testing::Test {
 protected:
  Microbrowser() { env_.set("QUILLBARROW_HOME", home_.path().string()); }
  unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
};

bool microbrowser_chromium_missing() { return !find_on_path("chromedriver") || !find_on_path("chromium"); }

TEST_F(Microbrowser, StartsHeadlessSizedAndShared) {
  if (microbrowser_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  TestConfig config;
  Browser browser = open_microbrowser("data:text/html,<title>Hi</title>", config);
  const WdSession& s = *browser.driver;
  EXPECT_EQ(qb::testing::read_file(home_ / "browser.json"),
            "{\n  \"webdriver\": \"" + s.base_url + "\",\n  \"session\": \"" + s.session_id + "\"\n}");
  EXPECT_EQ(mode(home_ / "browser.json"), 0600u);
  EXPECT_EQ(mode(home_ / "browser-profile"), 0700u);
  Shared shared = read_shared_browser();
  EXPECT_EQ(shared.webdriver, s.base_url);
  EXPECT_EQ(shared.session, s.session_id);

  std::string agent = execute_script(s, "return navigator.userAgent;").get<std::string>();
  EXPECT_EQ(agent.find("HeadlessChrome"), std::string::npos) << agent;
  EXPECT_NE(agent.find("Chrome/"), std::string::npos) << agent;
  EXPECT_EQ(execute_script(s, "return [innerWidth, innerHeight];"), Json::array({1280, 800}));
  EXPECT_EQ(page_title(s), "Hi");
  EXPECT_EQ(browser.tabs.size(), 1u);
  EXPECT_FALSE(browser.editable);
  EXPECT_FALSE(browser.emulated_size);

  ASSERT_EQ(browser.steps.size(), 1u);
  EXPECT_EQ(browser.steps[0], (RecordedStep{"open", "data:text/html,<title>Hi</title>", ""}));
  SideProject saved = read_side_file(home_ / "browser-recording.side");
  EXPECT_EQ(saved.name, "recorded by hand");
  EXPECT_EQ(saved.url, "");  // a data: address has no origin
  ASSERT_EQ(saved.tests.size(), 1u);
  EXPECT_EQ(saved.tests[0].commands[0].command, "open");

  // The profile argument comes last on the browser's command line.
  int browsers_with_profile = 0;
  for (const auto& [pid, cmdline] : qb::testing::process_files("cmdline")) {
    const std::string profile = "--user-data-dir=" + (home_ / "browser-profile").string();
    if (cmdline.find(profile) != std::string::npos && cmdline.find("--type=") == std::string::npos) {
      ++browsers_with_profile;
      EXPECT_NE(cmdline.find("--headless"), std::string::npos);
    }
  }
  EXPECT_GE(browsers_with_profile, 1);

  resize_viewport(browser, 499, 600);  // narrow: emulated inside a 500-wide page
  EXPECT_EQ(execute_script(s, "return [innerWidth, innerHeight];"), Json::array({499, 600}));
  EXPECT_EQ(browser.emulated_size, std::make_pair(499u, 600u));
  resize_viewport(browser, 1024, 700);
  EXPECT_EQ(execute_script(s, "return [innerWidth, innerHeight];"), Json::array({1024, 700}));
  EXPECT_FALSE(browser.emulated_size);

  EXPECT_FALSE(stop_recording(browser));  // nothing records: not an error
  pid_t driver_pid = browser.driver_process->chromedriver->pid();
  close_browser(std::move(browser));
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
  EXPECT_EQ(::kill(driver_pid, 0), -1);
}

TEST_F(Microbrowser, FailedStartLeavesNothingBehind) {
  for (const char* name : {"firefox", "Chrome"}) {
    TestConfig config;
    config.browser = name;
    EXPECT_EQ(error_of([&] { open_microbrowser("x", config); }),
              std::string("only chrome is managed automatically; for ") + name + " set test.webdriver_url to a running driver");
  }
  EXPECT_TRUE(fs::is_empty(home_.path()));

  // A server that opens sessions but cannot size windows: the start fails, ends the session it
  // opened and removes the browser.json it had written, so no test attaches to a broken browser.
  FakeLlm server({{"routes", Json::object()}}, "fake_webdriver");
  TestConfig config;
  config.webdriver_url = server.url() + "/";
  config.capabilities = Json::object();
  EXPECT_EQ(error_of([&] { open_microbrowser("example.com", config); }), "unknown command: no route POST /session/fake-1/window/rect");
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
  EXPECT_FALSE(fs::exists(home_ / "browser-profile"));
  std::vector<std::string> sent;
  for (const Json& r : server.requests()) sent.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{"POST /session", "POST /session/fake-1/execute/sync",
                                            "GET /session/fake-1/window/handles", "POST /session/fake-1/window/rect",
                                            "DELETE /session/fake-1"}));
  EXPECT_EQ(server.requests()[0]["body"], R"({"capabilities":{"alwaysMatch":{}}})");
}

TEST_F(Microbrowser, StaleBrowserFileIsCleanedAtStart) {
  BrowserSlot slot;
  // No file: nothing is sent, and the clean-up still runs.
  clean_stale_browser(slot);
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));

  // A file naming a session on a live driver: Delete Session goes there and the file goes.
  FakeLlm driver({{"routes", {{"DELETE /session/old-1", {qb::testing::reply(200, {{"value", nullptr}})}}}}}, "fake_webdriver");
  write_shared_browser({driver.url(), "old-1"});
  clean_stale_browser(slot);
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
  ASSERT_EQ(driver.requests().size(), 1u);
  EXPECT_EQ(driver.requests()[0]["method"], "DELETE");
  EXPECT_EQ(driver.requests()[0]["target"], "/session/old-1");

  // A driver that never answers: given up after 5 s.
  FakeLlm stuck({{"routes", {{"DELETE /session/old-2", {{{"stall", true}}}}}}}, "fake_webdriver");
  write_shared_browser({stuck.url(), "old-2"});
  auto started = std::chrono::steady_clock::now();
  clean_stale_browser(slot);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));

  // A damaged file is no error either.
  qb::testing::write_file(home_ / "browser.json", "{");
  clean_stale_browser(slot);
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
}

TEST_F(Microbrowser, SharedFileAndSideFileErrors) {
  EXPECT_EQ(error_of([] { read_shared_browser(); }),
            "no shared browser is open; open one in Quillbarrow (Microbrowser → Browse) first");
  qb::testing::write_file(home_ / "browser.json", R"({"webdriver": 1})");
  EXPECT_NE(error_of([] { read_shared_browser(); }).find("invalid type: integer `1`"), std::string::npos);
  qb::testing::write_file(home_ / "browser.json", R"({"webdriver": "http://x", "extra": 2})");
  EXPECT_NE(error_of([] { read_shared_browser(); }).find("missing field `session`"), std::string::npos);
  qb::testing::write_file(home_ / "browser.json", R"({"webdriver": "http://x", "session": "s", "more": [1]})");
  EXPECT_EQ(read_shared_browser().session, "s");
  qb::testing::write_file(home_ / "t.side", "[1]");
  EXPECT_EQ(error_of([&] { read_side_file(home_ / "t.side"); }), (home_ / "t.side").string() + " is not a valid .side file");
  EXPECT_EQ(error_of([&] { read_side_file(home_ / "none.side"); }), "reading " + (home_ / "none.side").string());
}

TEST(CompleteUrl, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com:8080", "https://example.com:8080"}, {"  localhost:3000 ", "http://localhost:3000"},
      {"127.0.0.1/x", "http://127.0.0.1/x"},            {"about:blank", "about:blank"},
      {"data:text/html,hi", "data:text/html,hi"},       {"file:///tmp/a", "file:///tmp/a"},
      {"Localhost", "https://Localhost"},               {"", "https://"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(complete_url(in), out) << in;
}

TEST(TabList, HandlesMatchTargetsByTheirEnd) {
  Json infos = Json::array({{{"targetId", "AAA"}, {"title", "A"}, {"url", "http://a/"}},
                            {{"targetId", "BBB"}, {"title", 5}},
                            {{"title", "no id"}}});
  EXPECT_EQ(tab_list({"CDwindow-AAA", "BBB", "CCC"}, infos, "BBB"),
            Json::parse(R"([{"active":false,"id":"CDwindow-AAA","title":"A","url":"http://a/"},
                            {"active":true,"id":"BBB","title":"","url":""},
                            {"active":false,"id":"CCC","title":"","url":""}])"));
  EXPECT_EQ(tab_list({"X"}, nullptr, ""), Json::parse(R"([{"active":false,"id":"X","title":"","url":""}])"));
}

}  // namespace
}  // namespace qb::core::webtest
