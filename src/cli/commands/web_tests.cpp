/*
 * Runs web tests and shows fresh or stored results. For a test, the arguments become a target and
 * a set of options, the run happens with an open store, the app is told how it ended, the results
 * are printed and their statuses decide the exit status. Listing stored runs only reads the store.
 * Both ways end in the same run printer, which gives one header line or the full detail.
 */
#include "cli/commands/web_tests.hpp"

#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/commands/display.hpp"
#include "cli/commands/learning.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "cli/commands/test_progress.hpp"
#include "core/webtest/addresses.hpp"
#include "core/webtest/app_sink.hpp"
#include "core/webtest/browser_launch.hpp"
#include "core/webtest/flow/test_writer.hpp"
#include "core/webtest/run_report.hpp"
#include "core/webtest/target_options.hpp"
#include "platform/error.hpp"
#include "platform/text/lines.hpp"

namespace qb::cli::commands {

namespace webtest = core::webtest;
namespace fs = std::filesystem;

namespace {


// Only copies the arguments; parse_target turns them into the target. This happens before the
// store is opened.
webtest::WebTestTarget target_of(const Commands::Test& args) {
  webtest::TargetOptions o;
  o.target = args.target;
  o.appium = args.appium;
  o.platform = args.platform;
  o.app = args.app;
  o.device = args.device;
  o.browser = args.browser;
  o.shared_browser = args.shared_browser;
  o.headed = args.headed;
  o.mobile = args.mobile;
  return webtest::parse_target(std::move(o));
}

// The results of the request; an error ends the command after the app has heard of it.
std::vector<webtest::flow::WebTestResult> run_tests(const Commands::Test& args, webtest::WebTestTarget target) {
  core::store::Store store = open_store();
  core::Config config = core::Config::load();
  core::llm::Llm llm = core::llm::Llm::from_config(config.llm);

  webtest::flow::WebTestOptions options;
  options.url = args.url;
  options.verify = args.verify.value_or("");
  options.side_path = args.side;
  // The test name is passed on only together with a test file.
  if (args.side) options.test_name = args.test_name;
  options.task_id = args.task;
  options.visual = !args.no_visual;
  // `no_save` wins when both are given. With neither, the save mode keeps its default.
  if (args.no_save) {
    options.save_mode = webtest::flow::SaveMode::off;
  } else if (args.save_to) {
    options.save_mode = webtest::flow::SaveMode::path;
    options.save_path = *args.save_to;
  }
  options.headed = args.headed;
  options.mobile = args.mobile;
  options.reflect_now = !args.no_reflect;
  options.cross_origin = args.cross_origin;
  options.folder = fs::current_path();
  options.target = std::move(target);
  // The running app, when there is one, follows the run live, opens its browser for the microbrowser
  // target and hears how the run ended.
  std::optional<webtest::AppSink> app = webtest::connect_app_sink();
  // The options get their own copy of the sink, since `app` is still needed below to report the
  // end of the run.
  if (app) options.app_link = std::make_shared<const std::function<void(const Json&)>>(*app);

  if (!args.side && args.cross_origin && args.url) {
    notef("With --cross-origin the test may leave {} for other http and https pages; nothing fences its requests.\n",
          webtest::web_origin(*args.url).value_or(*args.url));
  }
  if (!args.side) note("Reading the page and writing a test…\n");
  std::vector<webtest::flow::WebTestResult> results;
  try {
    // While the tests of a file run, a terminal shows which and how far; the line is gone before
    // the results are printed.
    std::shared_ptr<TestProgress> progress = args.side ? progress_on_terminal() : nullptr;
    if (progress) {
      // The callback holds the line weakly because `options` outlives the try block. A shared
      // pointer here would keep the line alive, and on screen, while the results are printed. As
      // it is, `progress` is the lasting owner and goes at the end of the block, or during
      // unwinding before the catch block runs.
      options.progress = std::make_shared<const std::function<void(const Json&)>>(
          [line = std::weak_ptr<TestProgress>(progress)](const Json& event) {
            if (auto p = line.lock()) p->event(event);
          });
    }
    // Stopped by a signal (a time limit, Ctrl-C, the session's end), the run takes its browsers with it.
    webtest::end_launched_browsers_on_signals();
    results = webtest::flow::run_test_command(store, llm, config, options, webtest::flow::model_test_parts());
  } catch (...) {
    // The app hears of the failure first, then the same exception goes on to the caller.
    if (app) (*app)(Json{{"type", "saved"}, {"ok", false}});
    throw;
  }
  // `ok` says that the run came to its end, not that the tests passed: a failed test is also
  // reported with true.
  if (app) (*app)(Json{{"type", "saved"}, {"ok", true}});
  for (const webtest::flow::WebTestResult& r : results) print_test_result(r);
  return results;
}

}  // namespace

// Any status other than "pass" is shown as FAIL.
void print_test_run(const webtest::TestRun& run, bool detail) {
  outf("{}  {}  {}  [run {}, {}]\n", run.status == "pass" ? "✓ PASS" : "✗ FAIL", printable(run.name), printable(run.url),
       printable(run.id), minute_text(run.created_at));
  if (!detail) return;
  outf("  verify: {}\n", printable(run.verify));
  // Step indexes start at 0 and are printed from 1. A step counts as failed exactly when it
  // carries an error; its time is shown only on success.
  for (const webtest::StepResult& step : run.outcome.steps) {
    if (!step.error) {
      outf("  {:>2}. {}  ok ({} ms)\n", step.index + 1, printable(webtest::step_label(step)), step.ms);
    } else {
      outf("  {:>2}. {}  FAILED: {}\n", step.index + 1, printable(webtest::step_label(step)),
           printable(reason_line(*step.error)));
    }
  }
  for (const std::string& e : run.outcome.console_errors) outf("  console error: {}\n", printable(e));
  for (const std::string& f : run.outcome.network_failures) outf("  failed request: {}\n", printable(f));
  if (run.visual) {
    outf("  visual check: {}{}\n", printable(run.visual->verdict),
         run.visual->issues.empty() ? "" : " — " + printable(fmt::format("{}", fmt::join(run.visual->issues, "; "))));
  }
  // The folder of the first screenshot stands for all of them: "shots/7/1.png" prints "shots/7". A
  // bare file name has no folder, so nothing is printed.
  if (!run.outcome.screenshots.empty()) {
    fs::path first(run.outcome.screenshots.front());
    if (first.has_parent_path()) outf("  screenshots: {}\n", printable(first.parent_path().string()));
  }
  if (run.side_path) outf("  test file: {}\n", printable(*run.side_path));
}

void print_test_result(const webtest::flow::WebTestResult& result) {
  print_test_run(result.run, true);
  // Without `written_by` there is no model to name, and the escalations are left out too.
  if (result.writer.written_by) {
    for (const auto& [backend, error] : result.writer.escalations) {
      notef("  {} model failed, escalated: {}\n", word(backend), printable(reason_line(error)));
    }
    size_t patterns = result.writer.patterns_used.size();
    // The pattern count appears only when it is not zero: 1 gives ", using 1 learned pattern", 2
    // gives "patterns".
    outf("  test written by {}{}\n", *result.writer.written_by == core::llm::Backend::local ? "local model" : "Claude",
         patterns ? fmt::format(", using {} learned pattern{}", patterns, patterns == 1 ? "" : "s") : "");
  }
  if (result.visual_skipped) outf("  visual check skipped: {}\n", printable(*result.visual_skipped));
  print_learn_outcome(result.learning_report);
}

void test_command(const Commands::Test& args) {
  webtest::WebTestTarget target = target_of(args);
  std::vector<webtest::flow::WebTestResult> results = run_tests(args, std::move(target));  // the store is closed here
  for (const webtest::flow::WebTestResult& r : results) {
    if (r.run.status != "pass") {
      // A failed test is no error: its result is printed, and the process ends with status 1.
      std::fflush(stdout);
      std::fflush(stderr);
      // _Exit runs no destructors or exit handlers and need not flush stdio, so both streams are
      // flushed first. One failed test is enough, as run_tests has already printed all results.
      std::_Exit(1);
    }
  }
}

void runs_command(const Commands::Runs& args) {
  core::store::Store store = open_store();
  // An id selects one run in full, and `count` is then ignored.
  if (args.id) {
    print_test_run(webtest::get_test_run(store, *args.id), true);
    return;
  }
  // Clamped before the cast, because a larger unsigned count would turn negative as int64_t.
  std::vector<webtest::TestRun> runs = webtest::list_test_runs(store, int64_t(std::min<uint64_t>(args.count, INT64_MAX)));
  if (runs.empty()) {
    out("No test runs yet. Try `qb test <url> \"<what to verify>\"`.\n");
    return;
  }
  for (const webtest::TestRun& run : runs) print_test_run(run, false);
}

}  // namespace qb::cli::commands
