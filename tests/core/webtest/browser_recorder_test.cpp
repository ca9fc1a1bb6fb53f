// The recorder's page scripts in real chromium (the locator forms in their order, the hit test's
// choice of element, the focused field) and its pure parts: origins, slugs, the recorded project,
// and the numbered free names of captures and saves.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "core/webtest/browser_input.hpp"
#include "core/webtest/browser_recorder.hpp"
#include "core/webtest/captures.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/page.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;

const char* const kLocatorPage = R"(<!doctype html><title>L</title><style>body{margin:0}</style>
<button id="both" data-testid="t1">A</button>
<p id="dup">x</p><p id="dup" data-testid="solo">y</p>
<input name="user"><input name="twin"><input name="twin" class="second">
<a href="#1">Home</a>
<a href="#2">This link text is long enough that it reaches sixty characters, or more</a>
<span>Don't</span>
<div><button>Same</button><button>Same</button></div>
<ul id="list"><li></li><li></li><li></li></ul>
<button style="position:absolute;left:0;top:500px;width:100px;height:40px" onclick="1"><span id="inner">In</span></button>
<input id="field" style="position:absolute;left:200px;top:500px;width:100px;height:40px">)";

class BrowserRecorder : public ::testing::Test {
 protected:
  BrowserRecorder() { env_.set("QUILLBARROW_HOME", home_.path().string()); }
  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
};

TEST_F(BrowserRecorder, LocatorFormsAndHitTestInAPage) {
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  TestConfig config;
  std::string page = kLocatorPage;
  for (size_t at; (at = page.find('#')) != std::string::npos;) page.replace(at, 1, "%23");
  Browser browser = open_microbrowser("data:text/html," + page, config);
  install_locator(browser);
  install_locator(browser);  // a second install keeps the first
  const std::pair<const char*, const char*> cases[] = {
      {"#both", "id=both"},                                           // an id wins over a test id
      {"[data-testid=solo]", R"(css=[data-testid="solo"])"},          // a duplicated id falls through
      {"[name=user]", "name=user"},
      {"input.second", "css=body > input:nth-of-type(3)"},            // a shared name falls through
      {"a[href='#1']", "linkText=Home"},
      {"a[href='#2']", "css=body > a:nth-of-type(2)"},                 // 60 characters or more
      {"body > span", "css=body > span"},                             // an apostrophe: no xpath
      {"div button:last-child", "css=body > div > button:nth-of-type(2)"},
      {"#list li:nth-child(2)", "css=#list > li:nth-of-type(2)"},
      {"p:not([data-testid])", "xpath=//p[normalize-space()='x']"},
  };
  for (auto [selector, locator] : cases) {
    Json got = execute_script(*browser.driver, "return window.__qbLocate(document.querySelector(arguments[0]));",
                              Json::array({selector}));
    EXPECT_EQ(got, locator) << selector;
  }
  EXPECT_EQ(execute_script(*browser.driver, "return window.__qbLocate(document.querySelector('body > button:not([id])'));"),
            "xpath=//button[normalize-space()='In']");

  // The hit test names the clickable element around the point, and says whether it types.
  auto [w, h] = inner_size(browser);
  EXPECT_EQ(hit_test(browser, 50 / w, 520 / h), Json::parse(R"({"editable":false,"target":"xpath=//button[normalize-space()='In']"})"));
  EXPECT_EQ(hit_test(browser, 250 / w, 520 / h), Json::parse(R"({"editable":true,"target":"id=field"})"));
  EXPECT_EQ(hit_test(browser, 0.95, 0.95), Json::parse(R"({"editable":false,"target":null})"));
  EXPECT_EQ(hit_test(browser, 2, 0.5), nullptr);

  // A press outside the page is sent to its edge but finds nothing to record.
  press(browser, 2, 520 / h);
  EXPECT_FALSE(browser.press_target);
  release(browser, 2, 520 / h);
  press(browser, 50 / w, 520 / h);
  EXPECT_EQ(browser.press_target, "xpath=//button[normalize-space()='In']");
  EXPECT_FALSE(browser.editable);
  release(browser, 250 / w, 520 / h);  // a drag: nothing
  release(browser, 50 / w, 520 / h);   // a release without a press: nothing
  EXPECT_EQ(browser.steps.size(), 1u);
  close_browser(std::move(browser));
}

TEST_F(BrowserRecorder, RecordedProjectWritesPathsOnItsOrigin) {
  Browser browser;
  browser.steps = {{"open", "http://127.0.0.1:8080/a/b?c", ""},
                   {"click", "id=x", ""},
                   {"open", "http://127.0.0.1:8080", ""},
                   {"open", "https://127.0.0.1:8080/x", ""},
                   {"open", "http://127.0.0.1:8080#top", ""}};
  SideProject project = recording_project(browser, "n");
  EXPECT_EQ(project.url, "http://127.0.0.1:8080");
  EXPECT_EQ(project.version, "2.0");
  EXPECT_TRUE(project.suites.empty());
  EXPECT_TRUE(project.urls.empty());
  ASSERT_EQ(project.tests.size(), 1u);
  EXPECT_EQ(project.tests[0].name, "n");
  std::vector<std::string> targets;
  for (const SideCommand& c : project.tests[0].commands) {
    targets.push_back(c.target);
    EXPECT_EQ(c.id, "");
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/a/b?c", "id=x", "/", "https://127.0.0.1:8080/x", "#top"}));

  // A failing write of the recording file never fails the recording.
  env_.set("QUILLBARROW_HOME", (home_ / "missing" / "deeper").string());
  record_action(browser, "click", "id=y", "");
  EXPECT_EQ(browser.steps.size(), 6u);
}

TEST(UrlOriginAndSlug, Tables) {
  const std::pair<const char*, const char*> origins[] = {
      {"http://Host:80/p?q#f", "http://Host:80"}, {"https://a.b", "https://a.b"}, {"a.b/c", ""},
      {"file:///tmp/x", "file://"},              {"x://y?z", "x://y"},           {"data:text/html,<a>", ""},
  };
  for (auto [in, out] : origins) EXPECT_EQ(url_origin(in), out) << in;
  const std::pair<const char*, const char*> slugs[] = {
      {"My Test!", "my-test"}, {"!!", ""}, {"  a--b  ", "a-b"}, {"Ünïcode 2", "n-code-2"}, {"ABC123", "abc123"},
  };
  for (auto [in, out] : slugs) EXPECT_EQ(file_slug(in), out) << in;
}

TEST(ClaimFreeName, NumbersTakenNamesAndCreatesExclusively) {
  qb::testing::TempDir dir;
  EXPECT_EQ(claim_free_name(dir.path(), "Screenshot X", ".png", " "), dir / "Screenshot X.png");
  EXPECT_EQ(claim_free_name(dir.path(), "Screenshot X", ".png", " "), dir / "Screenshot X 2.png");
  EXPECT_EQ(claim_free_name(dir.path(), "Screenshot X", ".png", " "), dir / "Screenshot X 3.png");
  qb::testing::write_file(dir / "s-1-2.side", "kept");
  EXPECT_EQ(claim_free_name(dir.path(), "s-1", ".side", "-"), dir / "s-1.side");
  EXPECT_EQ(claim_free_name(dir.path(), "s-1", ".side", "-"), dir / "s-1-3.side");
  EXPECT_EQ(qb::testing::read_file(dir / "s-1-2.side"), "kept");
  // A dangling link is a taken name, never written through.
  fs::create_symlink(dir / "elsewhere", dir / "l.png");
  EXPECT_EQ(claim_free_name(dir.path(), "l", ".png", " "), dir / "l 2.png");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_NE(qb::testing::error_of([&] { claim_free_name(dir / "none", "a", ".png", " "); }), qb::testing::kNoError);

  // Threads claiming at once each get a name of their own.
  std::vector<fs::path> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = claim_free_name(dir.path(), "race", ".mov", " "); });
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TEST(CaptureStamp, LocalTimeForm) {
  qb::testing::ScopedEnv env;
  env.set("TZ", "UTC");
  ::tzset();
  const std::string utc = capture_stamp();
  env.set("TZ", "Asia/Kolkata");
  ::tzset();
  const std::string india = capture_stamp();
  EXPECT_NE(utc, india);  // 5:30 apart
  EXPECT_EQ(india.size(), std::string("2026-12-17 at 13.05.09").size());
  EXPECT_EQ(india.substr(10, 4), " at ");
  EXPECT_EQ(india[16], '.');
  env.set("TZ", std::nullopt);
  ::tzset();
}

}  // namespace
}  // namespace qb::core::webtest
