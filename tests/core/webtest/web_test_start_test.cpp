// The browser of a web test on each target: a real headless chromium that nothing outlives, a
// configured server, the shared microbrowser with a stale browser.json, the phone road against a
// scripted Appium server; Appium capabilities and the small helpers.
#include <gtest/gtest.h>

#include <thread>

#include "core/webtest/chrome.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/web_test_start.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::FakeLlm;

// Gives each request as "METHOD target" in the order the server got them. Comparing the whole list
// catches extra requests as well as missing ones.
std::vector<std::string> sent_requests(const FakeLlm& server) {
  std::vector<std::string> out;
  for (const Json& r : server.requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  return out;
}

// Points the program's home at a new folder for each test, so browser.json is written and looked
// up there and processes started by the test inherit the setting.
class WebTestStart : public ::testing::Test {
 protected:
  WebTestStart() { env_.set("QUILLBARROW_HOME", home_.path().string()); }
  // Declared before env_, so the folder outlives it: the variable is dealt with first, then the
  // folder it names.
  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
};

// Uses the failing path on purpose: the callback throws while the browser is open, and the browser
// must be gone all the same.
TEST_F(WebTestStart, HeadlessRunInRealChromiumLeavesNothing) {
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  TestConfig config;
  WebTestRequest request;
  std::string title;
  WebTestCallbacks callbacks;
  callbacks.write_web_test = [&](const WdSession& s, bool native) {
    EXPECT_FALSE(native);
    // A data: address carries the page itself, so no server or network is needed.
    navigate(s, "data:text/html,<title>T</title>");
    // Kept outside the callback, which never gets to return a result; it proves that the page was
    // open before the failure.
    title = page_title(s);
    fail("the test failed");
    // Not reached, because fail throws. It gives the lambda the return type the callback needs.
    return std::vector<TestRun>{};
  };
  // The callback's error arrives with its own text; closing the browser neither replaces it nor
  // adds to it.
  EXPECT_EQ(error_of([&] { start_web_test_browser(config, request, callbacks); }), "the test failed");
  EXPECT_EQ(title, "T");
  // No chromedriver or chromium of this run is left (killed ones may take a moment to go). Other
  // tests running at the same time start their own: this run's inherit this test's home folder.
  const std::string home_entry = "QUILLBARROW_HOME=" + home_.path().string();
  auto ours = [&] {
    int count = 0;
    // Both entries must be in a process's environment: the mark picks out processes started for a
    // driver, the home entry those of this test.
    for (const auto& [pid, environ] : qb::testing::process_files("environ"))
      if (environ.find(std::string(kDriverMarkName) + "=") != std::string::npos &&
          environ.find(home_entry) != std::string::npos)
        ++count;
    return count;
  };
  EXPECT_TRUE(qb::testing::poll_until([&] { return ours() == 0; }, std::chrono::seconds(10), std::chrono::milliseconds(50)));
  // The poll only says whether zero was reached. Counting again puts the number of leftover
  // processes into a failure message.
  EXPECT_EQ(ours(), 0);
}

TEST_F(WebTestStart, ConfiguredServerAndRefusedBrowser) {
  // No routes are scripted, so the fake server answers with its own defaults, among them the
  // session id fake-1.
  FakeLlm server({{"routes", Json::object()}}, "fake_webdriver");
  TestConfig config;
  config.webdriver_url = server.url();
  config.browser = "firefox";
  WebTestRequest request;
  WebTestCallbacks callbacks;
  // A list of one run, so that the size check below can tell the callback's result from an empty
  // one.
  callbacks.write_web_test = [](const WdSession&, bool) { return std::vector<TestRun>(1); };
  EXPECT_EQ(start_web_test_browser(config, request, callbacks).size(), 1u);
  // With a configured server the session belongs to this run: it is opened before the callback and
  // ended after it.
  EXPECT_EQ(sent_requests(server), (std::vector<std::string>{"POST /session", "DELETE /session/fake-1"}));
  // The recorded body is a string of JSON text, so it is searched, not indexed by key.
  EXPECT_NE(server.requests()[0]["body"].get<std::string>().find(R"("browserName":"firefox")"), std::string::npos);

  TestConfig plain;
  // No server is configured here, and the capitalised name is refused: browser names are compared
  // with case. The message repeats the name as it was given.
  plain.browser = "Chrome";
  EXPECT_EQ(error_of([&] { start_web_test_browser(plain, request, callbacks); }),
            "only chrome is managed automatically; for Chrome set test.webdriver_url to a running driver");
}

TEST_F(WebTestStart, MicrobrowserAttachesAndReplacesAStaleFile) {
  // Only session s2 has a scripted answer, so asking for the url of "gone" fails and the session
  // counts as closed.
  FakeLlm live(Json::parse(R"({"routes":{"GET /session/s2/url":[{"json":{"value":"about:blank"}}]}})"), "fake_webdriver");
  write_shared_browser({live.url(), "gone"});  // a session that no longer answers
  WebTestRequest request;
  request.target = MicrobrowserTarget{};
  int asked = 0;
  WebTestCallbacks callbacks;
  // Plays the app's part: it writes a new browser.json and returns what is then read from it.
  callbacks.open_app_browser = [&] {
    ++asked;
    write_shared_browser({live.url(), "s2"});
    return read_shared_browser();
  };
  std::string used;
  callbacks.write_web_test = [&](const WdSession& s, bool) {
    used = s.session_id;
    return std::vector<TestRun>{};
  };
  // The file names "gone", whose url request fails; the app is asked for a browser; s2 answers the
  // same request and is handed to the callback.
  start_web_test_browser(TestConfig{}, request, callbacks);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(used, "s2");
  // The session is the app's: it is never ended here.
  EXPECT_EQ(sent_requests(live), (std::vector<std::string>{"GET /session/gone/url", "GET /session/s2/url"}));

  // The file still names s2 from the run above and would be used again. Removing it gives the case
  // where no browser was ever shared.
  fs::remove(home_ / "browser.json");
  callbacks.open_app_browser = []() -> Shared { fail("the Quillbarrow app isn't running"); };
  // The callback's own error is replaced by advice on what to do. The wording depends on the file:
  // none at all here, one with a dead session below.
  EXPECT_EQ(error_of([&] { start_web_test_browser(TestConfig{}, request, callbacks); }),
            "no shared browser is open; open one in Quillbarrow (Microbrowser → Browse) first");
  write_shared_browser({live.url(), "gone"});
  EXPECT_EQ(error_of([&] { start_web_test_browser(TestConfig{}, request, callbacks); }),
            "the shared browser was closed; open it again in Quillbarrow (Microbrowser → Browse)");
  // The stale file is deleted even though the run failed, so the next run doesn't try the dead
  // session again.
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
}

TEST_F(WebTestStart, PhoneRoad) {
  // The scripted refusal has the shape of a WebDriver error: a code in `error` and a text in
  // `message`.
  FakeLlm appium(Json::parse(R"({"routes":{"POST /session":[{"status":500,"json":{"value":
      {"error":"session not created","message":"no device"}}}]}})"), "fake_webdriver");
  WebTestRequest request;
  AppiumTarget target;
  target.url = appium.url();
  target.app = "com.android.settings";
  request.target = target;
  WebTestCallbacks callbacks;
  callbacks.write_web_test = [](const WdSession&, bool) { return std::vector<TestRun>{}; };
  // A native app without a .side file is refused before the server is contacted, as the empty
  // request list shows.
  EXPECT_EQ(error_of([&] { start_web_test_browser(TestConfig{}, request, callbacks); }),
            "testing a native app needs a .side file (--side); tests are only written for web pages");
  EXPECT_TRUE(appium.requests().empty());
  // The file is never created, and yet the error below is about the session: the session is opened
  // before the file is read.
  request.side = home_ / "t.side";
  // The whole chain is compared: the step that failed with its address, then the server's code and
  // message, joined by colons.
  EXPECT_EQ(qb::testing::error_chain_of([&] { start_web_test_browser(TestConfig{}, request, callbacks); }),
            "starting an Appium session at " + appium.url() + ": session not created: no device");
  // The refused call above sent nothing, so the first request belongs to the second call. The
  // app's name is neither a file nor an .apk, so it is sent as a package.
  EXPECT_EQ(appium.requests()[0]["body"],
            R"({"capabilities":{"alwaysMatch":{"appium:appPackage":"com.android.settings",)"
            R"("appium:automationName":"UiAutomator2","platformName":"Android"}}})");
}

TEST(AppiumCapabilities, Table) {
  qb::testing::TempDir dir;
  // An empty file without an ending: it is taken for an app to install because it exists, not
  // because of its name.
  qb::testing::write_file(dir / "myapp", "");
  AppiumTarget ios;
  ios.platform = PhonePlatform::ios;
  // With neither app nor browser, iOS falls back to Safari.
  EXPECT_EQ(appium_capabilities(ios, std::nullopt).dump(),
            R"({"appium:automationName":"XCUITest","browserName":"Safari","platformName":"iOS"})");
  ios.app = "com.apple.Preferences";
  // On iOS a name that isn't a file is sent as a bundle id, the counterpart of Android's package.
  EXPECT_EQ(appium_capabilities(ios, std::nullopt)["appium:bundleId"], "com.apple.Preferences");
  AppiumTarget android;
  android.app = (dir / "myapp").string();
  EXPECT_EQ(appium_capabilities(android, std::nullopt)["appium:app"], (dir / "myapp").string());
  android.app = "build\\app-debug.apk";
  // The .apk ending is enough to make it a file path, and the backslash is kept. The next case
  // shows that the ending is matched without case.
  EXPECT_EQ(appium_capabilities(android, std::nullopt)["appium:app"], "build\\app-debug.apk");
  android.app = "MyApp.APK";
  EXPECT_EQ(appium_capabilities(android, std::nullopt)["appium:app"], "MyApp.APK");
  android.device = "Pixel";
  // Extra capabilities are laid over the computed ones: a new key is added and an existing one,
  // platformName, is replaced.
  Json extra = {{"appium:udid", "u1"}, {"platformName", "Other"}};
  Json caps = appium_capabilities(android, extra);
  EXPECT_EQ(caps["appium:udid"], "u1");
  EXPECT_EQ(caps["platformName"], "Other");
  EXPECT_EQ(caps["appium:deviceName"], "Pixel");
  // Extra values that aren't an object are not merged, so no key is made from an array's index.
  EXPECT_EQ(appium_capabilities(android, Json::array({1})).count("0"), 0u);
  // The app is still set from the cases above, so adding a browser asks for two things at once.
  android.browser = "Chrome";
  EXPECT_EQ(error_of([&] { appium_capabilities(android, std::nullopt); }),
            "give --app (a native app) or --browser (mobile web), not both");
  EXPECT_EQ(parse_platform("ANDROID"), PhonePlatform::android);
  EXPECT_EQ(parse_platform("iOS"), PhonePlatform::ios);
  // Case is ignored but spaces are not trimmed. The double space in the message is the input's
  // own.
  EXPECT_EQ(error_of([] { parse_platform(" ios"); }), "unknown platform  ios (use android or ios)");
}

TEST(WebTestHelpers, NativeAppTimeoutAndLabel) {
  EXPECT_TRUE(is_native_app({{"platformName", "aNdRoId"}, {"browserName", ""}}));
  // A named browser on a phone means mobile web, not a native app; the platform's case doesn't
  // matter.
  EXPECT_FALSE(is_native_app({{"platformName", "Android"}, {"browserName", "Chrome"}}));
  EXPECT_FALSE(is_native_app({{"platformName", "windows"}}));
  EXPECT_FALSE(is_native_app(Json::object()));

  qb::testing::ScopedEnv env;
  TestConfig config;
  // Spaces and a plus sign are accepted, and 0 is raised to 1. Text that isn't an unsigned number,
  // such as -5 or abc, gives the default of 120 seconds, as does an unset variable.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {" 30 ", 30}, {"+30", 30}, {"0", 1}, {"-5", 120}, {"abc", 120}, {"", 120}, {std::nullopt, 120}};
  for (const auto& [value, expected] : cases) {
    env.set("QUILLBARROW_REMOTE_TIMEOUT_SECS", value);
    EXPECT_EQ(remote_run_timeout(config), expected) << value.value_or("<unset>");
  }
  config.remote_timeout_secs = 45;
  env.set("QUILLBARROW_REMOTE_TIMEOUT_SECS", "x");
  // An unreadable variable falls back to the configured 45, and to 120 only when nothing is
  // configured.
  EXPECT_EQ(remote_run_timeout(config), 45u);

  qb::testing::TempDir dir;
  qb::testing::write_file(dir / "two.side", R"({"name":"proj","tests":[{"name":"a"},{"name":"b"}]})");
  qb::testing::write_file(dir / "one.side", R"({"name":"proj","tests":[{"name":"a"}]})");
  WebTestRequest request;
  request.verify = "it loads";
  EXPECT_EQ(run_label(request), "it loads");
  request.side = dir / "two.side";
  // With several tests in the file the project's name is the label; with just one, as in the next
  // case, that test's name is.
  EXPECT_EQ(run_label(request), "proj");
  request.side = dir / "one.side";
  EXPECT_EQ(run_label(request), "a");
  request.test_name = "b";
  // A chosen test name wins and isn't looked up: one.side has no test called b.
  EXPECT_EQ(run_label(request), "b");
}

}  // namespace
}  // namespace qb::core::webtest
