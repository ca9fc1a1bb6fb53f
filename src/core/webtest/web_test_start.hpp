// The browser of one web test, for each target: a headless Chrome (or a configured WebDriver
// server), the desktop app's microbrowser, a remote Chrome tab, or a phone through Appium. The
// session is handed to the test writer and runner and ended afterwards as the target wants.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/webtest/appium.hpp"
#include "core/webtest/microbrowser.hpp"
#include "core/webtest/test_runs.hpp"
#include "core/webtest/webdriver.hpp"

namespace qb::core::webtest {

struct HeadlessTarget {};
struct MicrobrowserTarget {};
struct RemoteTarget {
  std::optional<std::string> code;
};
using WebTestTarget = std::variant<HeadlessTarget, MicrobrowserTarget, RemoteTarget, AppiumTarget>;

// What the browser start reads of a web test request.
struct WebTestRequest {
  std::string verify;
  std::optional<std::filesystem::path> side;
  std::optional<std::string> test_name;
  bool headed = false;
  bool mobile = false;
  WebTestTarget target;
};

// The orchestration's side of a run: writing (or loading), running and judging the test in the
// given session, and asking the desktop app to open its microbrowser.
struct WebTestCallbacks {
  std::function<std::vector<TestRun>(const WdSession& session, bool native_app)> write_web_test;
  std::function<Shared()> open_app_browser;
};

std::vector<TestRun> start_web_test_browser(const TestConfig& config, const WebTestRequest& request,
                                            const WebTestCallbacks& callbacks);

// The text that names a remote run: the verify text, the test name, or from the .side file.
std::string run_label(const WebTestRequest& request);
// QUILLBARROW_REMOTE_TIMEOUT_SECS, else remote_timeout_secs, else 120; at least 1.
uint64_t remote_run_timeout(const TestConfig& config);
// A phone platform and no browser name: the session tests a native app.
bool is_native_app(const Json& capabilities);

}  // namespace qb::core::webtest
