// Running one .side test in an open browser session: the state of one run, the run itself with
// its steps, screenshots and live run events, and the small operations the commands share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/webtest/runner/origin_guard.hpp"
#include "core/webtest/side.hpp"
#include "core/webtest/test_runs.hpp"
#include "core/webtest/webdriver.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest::runner {

// Receives each run event ("run_start", "step", "frame", "run_end") with "run_id" set.
using RunListener = std::shared_ptr<const std::function<void(const Json& event)>>;

// The run's variables: name -> JSON value; they live for one test.
using Variables = std::unordered_map<std::string, Json>;

// The state of one test run; made for one test, moved into run_side_test.
struct RunnerContext {
  std::string base_url;  // without trailing "/"
  std::filesystem::path screenshot_dir;
  RunOutcome outcome;
  RunListener listener;  // null: nobody watches the run live
  // Follows the run without its frames (a progress line): run_start, step and run_end.
  RunListener progress;
  std::string run_id;
  std::chrono::nanoseconds implicit_wait{0};
  WdSession session;
  Variables variables;
  bool native = false;  // the session drives a native app (no web page)
  // Set for a test the model wrote: what holds it on the page under test.
  std::optional<OriginGuard> stay_on;

  // When the last live frame was taken; the one field touched under a lock.
  struct FrameClock {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  std::unique_ptr<FrameClock> last_frame = std::make_unique<FrameClock>();
};

RunnerContext new_runner_context(WdSession session, std::string_view base_url, std::chrono::nanoseconds implicit_wait,
                                 std::filesystem::path screenshot_dir);
// Sets the listener and run id, or clears the listener when none is given.
RunnerContext with_events(RunnerContext context, RunListener listener, std::string run_id);

// A command the run passes over: a blank name, or one commented out with "//".
bool is_skipped_command(const SideCommand& command);

// Runs the test's commands one after another and returns the outcome. The only error thrown is
// a screenshot folder that cannot be made; every other failure is part of the outcome.
RunOutcome run_side_test(RunnerContext context, const SideTest& test);

// The shot "{name}.png" in the screenshot folder, listed in the outcome; never fails.
void save_screenshot(RunnerContext& context, std::string_view name);
// A "frame" event, at most one per `min_interval`, only when somebody listens; never fails.
void send_frame(RunnerContext& context, std::chrono::milliseconds min_interval);
// To the browser link and the progress (run_start, step, run_end), and to the listener with
// "run_id".
void emit_event(RunnerContext& context, Json event);
// Why the run over the browser link has ended; nothing for other sessions or while it is open.
std::optional<std::string> link_closed_reason(const WdSession& session);

// Installs window.__qb, the page's list of errors, once per page.
extern const std::string_view kErrorHookScript;

}  // namespace qb::core::webtest::runner
