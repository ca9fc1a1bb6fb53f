/*
 * Runs web tests for an agent and returns one verdict with a report per run. The arguments are
 * sorted into where to test and what to test, the configuration is loaded, and a running app is
 * linked in when one is found. The shared test command then does the work with the server's store
 * and LLM client, and its results are folded into a flag and an array.
 */
#include "cli/mcp/web_test_tool.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "cli/mcp/arguments.hpp"
#include "cli/mcp/goal_tools.hpp"
#include "core/config.hpp"
#include "core/learn/report_json.hpp"
#include "core/webtest/app_sink.hpp"
#include "core/webtest/browser_launch.hpp"
#include "core/webtest/flow/run_flow.hpp"
#include "core/webtest/flow/test_writer.hpp"
#include "core/webtest/target_options.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::cli::mcp {

namespace {

namespace webtest = core::webtest;
using nlohmann::json;

// An empty optional is written as null rather than left out, so the reports all have the same
// keys.
json run_report_json(const webtest::flow::WebTestResult& result) {
  json patterns = json::array();
  for (const std::string& p : result.writer.patterns_used) patterns.push_back(p);
  return {{"run", webtest::to_json(result.run)},
          {"test_written_by", result.writer.written_by ? json(word(*result.writer.written_by)) : json(nullptr)},
          {"patterns_used", std::move(patterns)},
          {"visual_skipped", result.visual_skipped ? json(*result.visual_skipped) : json(nullptr)},
          {"learning", core::learn::to_json(result.learning_report)}};
}

}  // namespace

json run_web_test_tool(McpServer& server, const json& args) {
  webtest::TargetOptions target;
  target.mobile = optional_flag(args, "mobile").value_or(false);
  target.target = optional_text(args, "target");
  target.shared_browser = optional_flag(args, "shared_browser").value_or(false);
  target.appium = optional_text(args, "appium_url");
  target.app = optional_text(args, "app");
  target.device = optional_text(args, "device");
  target.browser = optional_text(args, "remote_browser");
  webtest::flow::WebTestOptions options;
  // Copied now, because the next line moves target away.
  options.mobile = target.mobile;
  options.target = webtest::parse_target(std::move(target));

  const core::Config config = core::Config::load();

  options.url = optional_text(args, "url");
  options.verify = optional_text(args, "verify").value_or("");
  // A test name picks a test within a file, so test_name is looked at only beside side_path.
  if (std::optional<std::string> side = optional_text(args, "side_path")) {
    options.side_path = std::filesystem::path(*side);
    // A name of the wrong type runs every test in the file.
    options.test_name = Arguments(args, kOptionalArguments).optional_text("test_name");
  }
  options.task_id = optional_text(args, "task_id");
  // The visual check is on unless the caller says false.
  options.visual = optional_flag(args, "visual").value_or(true);

  std::error_code ec;
  // The error_code form lets a vanished folder be reported below with the system's error number
  // and a message of our own.
  options.folder = std::filesystem::current_path(ec);
  if (ec) throw os_error(ec.value(), "no working directory");
  // The running app, when there is one, follows the run live and opens its browser for the
  // microbrowser target.
  if (std::optional<webtest::AppSink> app = webtest::connect_app_sink())
    options.app_link = std::make_shared<const std::function<void(const Json&)>>(*app);

  // A server told to end takes the browsers of its tests with it.
  webtest::end_launched_browsers_on_signals();
  const std::vector<webtest::flow::WebTestResult> results =
      webtest::flow::run_test_command(server.store, server.llm, config, options, webtest::flow::model_test_parts());
  // Any status other than pass turns the flag false for good, but the loop goes on: with a passing
  // run and then a failing one it goes true, true, false, and both are reported.
  bool passed = true;
  json runs = json::array();
  for (const webtest::flow::WebTestResult& r : results) {
    passed = passed && r.run.status == "pass";
    runs.push_back(run_report_json(r));
  }
  return {{"passed", passed}, {"runs", std::move(runs)}};
}

}  // namespace qb::cli::mcp
