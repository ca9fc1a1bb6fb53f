/*
 * Opens the browser a web test runs in, hands its session to the write_web_test callback and winds
 * the browser down again. start_web_test_browser picks a road by the request's target. A road
 * builds capabilities, finds a running browser or starts a link run, makes a WdSession from that
 * and passes it to run_then together with its own end step. run_then calls that step after the
 * callback, on success and on failure alike.
 */
#include "core/webtest/web_test_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/webtest/capabilities.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/remote_run.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

// A limit in seconds beyond this would overflow the clock's nanoseconds; nobody waits that long.
constexpr uint64_t kLongestRemoteWait = 100ULL * 365 * 24 * 3600;

constexpr const char* kSharedClosed = "the shared browser was closed; open it again in Quillbarrow (Microbrowser → Browse)";

// Runs the test, then ends what the road started; an error of the end step is dropped.
std::vector<TestRun> run_then(const WebTestCallbacks& callbacks, const WdSession& session, bool native,
                              const std::function<void()>& end) {
  std::vector<TestRun> runs;
  try {
    runs = callbacks.write_web_test(session, native);
  } catch (...) {
    try {
      end();
    } catch (const Error&) {
      // The test's own failure is the one to report.
    }
    // The inner handler has finished by now, so the bare throw passes on the exception of
    // write_web_test and not one from end().
    throw;
  }
  // This call stands outside the first try: inside it, an Error from end() would be taken for a
  // failed test and end() would run a second time.
  try {
    end();
  } catch (const Error&) {
    // The runs are the result; ending the browser is clean-up (above).
  }
  return runs;
}

bool probe(const WdSession& session) {
  try {
    current_url(session);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::vector<TestRun> headless_road(const TestConfig& config, const WebTestRequest& request,
                                   const WebTestCallbacks& callbacks) {
  LocalDriver driver = local_driver_for(config);
  Json caps = chrome_capabilities(config, driver.browser, request.headed, request.mobile);
  // A test the model writes runs fenced to its page.
  if (!request.side) add_fence_flags(caps);
  bool native = is_native_app(caps);
  WdSession session = new_webdriver_session(caps, driver.url);
  // The session is ended while its driver still listens, so the two steps must keep this order. If
  // end_session throws, the assignment is skipped and driver lives until the road returns.
  return run_then(callbacks, session, native, [&] {
    end_session(session);
    driver = LocalDriver();  // kills a started chromedriver
  });
}

// Tries the browser named in the shared file and, if that file can't be read or the session no
// longer answers, asks the app to open one. A freshly opened browser that doesn't answer either
// ends the road; there is no further retry.
std::vector<TestRun> microbrowser_road(const WebTestCallbacks& callbacks) {
  Shared shared;
  try {
    shared = read_shared_browser();
  } catch (const Error& reading) {
    try {
      shared = callbacks.open_app_browser();
    } catch (const Error&) {
      // A bare throw would pass on the app's error, the one being handled here.
      throw reading;  // the app could not help either: why the file was no use
    }
  }
  WdSession session = attach_webdriver_session(shared.webdriver, shared.session);
  if (!probe(session)) {
    // The file names a dead session, so it goes before the app is asked, or the next run could
    // read it again. With ec, a failed removal doesn't throw.
    std::error_code ec;
    fs::remove(shared_browser_file(), ec);
    try {
      shared = callbacks.open_app_browser();
    } catch (const Error&) {
      fail("{}", kSharedClosed);
    }
    session = attach_webdriver_session(shared.webdriver, shared.session);
    if (!probe(session)) fail("{}", kSharedClosed);
  }
  // Where a test the model writes is fenced; the fence makes sure it is this session's browser.
  session.devtools = microbrowser_devtools();
  // The end step is empty: the browser stays open, and a later run can attach to the same session.
  return run_then(callbacks, session, false, [] {});
}

std::vector<TestRun> phone_road(const TestConfig& config, const WebTestRequest& request, const AppiumTarget& target,
                                const WebTestCallbacks& callbacks) {
  Json caps = appium_capabilities(target, config.capabilities);
  bool native = is_native_app(caps);
  // Refused before the session is requested, so nobody waits for a phone to start just to get this
  // error.
  if (native && !request.side)
    fail("testing a native app needs a .side file (--side); tests are only written for web pages");
  WdSession session = with_context(fmt::format("starting an Appium session at {}", target.url),
                                   [&] { return new_webdriver_session(caps, target.url); });
  return run_then(callbacks, session, native, [&] { end_session(session); });
}

std::vector<TestRun> remote_road(const TestConfig& config, const WebTestRequest& request, const RemoteTarget& target,
                                 const WebTestCallbacks& callbacks) {
  std::string label = run_label(request);
  // The minimum is taken on the unsigned value, before it becomes a signed duration. The default
  // 120 stays 120; a huge setting becomes 3153600000.
  auto limit = std::chrono::seconds(std::min<uint64_t>(remote_run_timeout(config), kLongestRemoteWait));
  WdSession session = extension_session(start_browser_link_run(limit, label, target.code));
  return run_then(callbacks, session, false, [&] { end_session(session); });
}

}  // namespace

std::vector<TestRun> start_web_test_browser(const TestConfig& config, const WebTestRequest& request,
                                            const WebTestCallbacks& callbacks) {
  if (std::holds_alternative<HeadlessTarget>(request.target)) return headless_road(config, request, callbacks);
  if (std::holds_alternative<MicrobrowserTarget>(request.target)) return microbrowser_road(callbacks);
  if (const auto* phone = std::get_if<AppiumTarget>(&request.target)) return phone_road(config, request, *phone, callbacks);
  // The variant's one remaining alternative. A new target type needs its own branch above, or
  // std::get throws here.
  return remote_road(config, request, std::get<RemoteTarget>(request.target), callbacks);
}

// Without a .side file test_name is ignored and the verify text is the label. A file with the
// single test "login" gives "login"; one with two tests gives the project's name.
std::string run_label(const WebTestRequest& request) {
  if (!request.side) return request.verify;
  if (request.test_name) return *request.test_name;
  SideProject project = read_side_file(*request.side);
  if (project.tests.size() == 1) return project.tests[0].name;
  return project.name;
}

uint64_t remote_run_timeout(const TestConfig& config) {
  std::optional<uint64_t> seconds;
  if (const char* env = std::getenv("QUILLBARROW_REMOTE_TIMEOUT_SECS")) {
    std::string_view t(env);
    while (!t.empty() && std::isspace((unsigned char)t.front())) t.remove_prefix(1);
    while (!t.empty() && std::isspace((unsigned char)t.back())) t.remove_suffix(1);
    // from_chars takes no plus sign, so one is removed: " +90 " gives 90.
    if (t.starts_with('+')) t.remove_prefix(1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be a number that fits: "90s", an empty text or an overflowing value
    // counts as not set, and the configuration decides.
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) seconds = v;
  }
  uint64_t value = seconds ? *seconds : config.remote_timeout_secs.value_or(120);
  return value == 0 ? 1 : value;
}

bool is_native_app(const Json& capabilities) {
  if (!capabilities.is_object()) return false;
  auto platform = capabilities.find("platformName");
  if (platform == capabilities.end() || !platform->is_string()) return false;
  try {
    // Parsed just to learn whether the name is a known phone platform; the result is dropped, and
    // an Error means it is none.
    parse_platform(platform->get<std::string>());
  } catch (const Error&) {
    return false;
  }
  auto browser = capabilities.find("browserName");
  return browser == capabilities.end() || !browser->is_string() || browser->get<std::string>().empty();
}

}  // namespace qb::core::webtest
