/*
 * Carries a web test request from its options to stored results. run_test_command checks the
 * request and starts the browser, which calls back into write_web_test with a session; there the
 * tests are loaded from a file or one is written, and run_one runs each. A RunRecord gathers what
 * is known of a run and is moved into judge_and_record, which settles the status, saves, learns
 * and stores. The id from claim_run_id names both the screenshot folder and the stored run, so it
 * must be claimed before the run starts.
 */
#include "core/webtest/flow/run_flow.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "core/data_dir.hpp"
#include "core/embed/embedder.hpp"
#include "core/repo.hpp"
#include "core/telemetry.hpp"
#include "core/webtest/fenced_tab.hpp"
#include "core/webtest/flow/generated_tests.hpp"
#include "core/webtest/microbrowser.hpp"
#include "core/webtest/run_report.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/printable.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::flow {

namespace fs = std::filesystem;

namespace {

// With a poll every 300 ms, 45 s allows for about 150 reads at most.
constexpr std::chrono::seconds kOpenBrowserWait{45};
constexpr std::chrono::milliseconds kOpenBrowserPoll{300};

// Holds references only, so it must not outlive the write_web_test call whose arguments it points
// to.
struct RunFlow {
  store::Store& store;
  const llm::Llm& llm;
  const Config& config;
  const WebTestOptions& options;
  const WebTestParts& parts;
};

// `stay_on`: for a test the model wrote, what holds it on its page.
RunOutcome run_one(const RunFlow& flow, const WdSession& session, bool native, const std::string& id,
                   const std::string& base_url, const SideTest& test, std::optional<runner::OriginGuard> stay_on) {
  // Must be the same path that claim_run_id made for this id, or the screenshots land in a folder
  // nobody reserved.
  fs::path folder = data_dir() / "screenshots" / id;
  // The cap keeps a huge configured value from overflowing when the duration is converted to a
  // finer unit: 1,000,000,000 s is 10^18 ns, which still fits a signed 64-bit count, while ten
  // times that would not.
  runner::RunnerContext context = runner::new_runner_context(
      session, base_url, std::chrono::seconds(std::min<uint64_t>(flow.config.test.timeout_secs, 1'000'000'000)),
      folder);
  context.native = native;
  context.stay_on = std::move(stay_on);
  context.progress = flow.options.progress;
  context = runner::with_events(std::move(context), flow.options.app_link, id);
  return runner::run_side_test(std::move(context), test);
}

// Where a passing generated test goes. Below the repository the request comes from, no link on
// the way carries it out, whether the folder is the default one or given.
fs::path save_target(const WebTestOptions& options, std::string_view name) {
  if (options.save_mode == SaveMode::default_folder) {
    TestsFolder tests = generated_tests_folder(options.folder);
    return claim_generated_test_path(tests.path, name, tests.repo_root);
  }
  // An absolute save_path replaces the folder when joined. Normalising folds ".." away before the
  // inside test: from /r/sub, "../out/a.side" becomes /r/out/a.side. It works on the text alone
  // and follows no link.
  const fs::path given = (options.folder / options.save_path).lexically_normal();
  std::optional<fs::path> root = find_repo_root(options.folder);
  // A path the user gave outside the repository has no root to be checked against; keeping the
  // root would make the link check fail for lying outside it.
  if (root && !path_inside(given, *root)) root.reset();
  const std::string text = options.save_path.string();
  // The slash is looked for in the text as given, so "out/" means a folder even when it does not
  // exist yet; without the slash, only an existing folder counts as one.
  if (text.ends_with('/') || fs::is_directory(given)) return claim_generated_test_path(given, name, root);
  if (root) {
    with_context(fmt::format("saving the test below {}", root->string()), [&] {
      // The dereference relies on the root having been dropped above for a path outside it.
      LinkCheck(*root).check_folders(path_below(given, *root)->generic_string());
    });
  }
  // A named file is returned as it stands, with no "-2" suffix, so saving to it again replaces its
  // content.
  return given;
}

// The tests of the file that the request runs, in file order.
std::vector<const SideTest*> selected_tests(const SideProject& project, const std::optional<std::string>& name) {
  // The pointers lead into project.tests, so the project must outlive the result and its tests
  // must not be moved meanwhile. Without a name all tests are taken; with one, every test of that
  // exact name, which may be none or several.
  std::vector<const SideTest*> selected;
  for (const SideTest& t : project.tests) {
    if (!name || t.name == *name) selected.push_back(&t);
  }
  return selected;
}

// A .side file the user runs opens what it likes, but one from a repository that reads a local
// file or reaches into the private network is a surprise: a line for each such command, before
// anything runs. The run itself is not changed.
void warn_of_local_addresses(const WebTestOptions& options, const SideProject& project) {
  const fs::path& side = *options.side_path;
  const std::string base_url = options.url.value_or(project.url);
  // Tells the check whether the base address came from the file or was typed by the user, who gets
  // it used in place of the file's own.
  const bool base_from_file = !options.url;
  for (const SideTest* test : selected_tests(project, options.test_name)) {
    for (const SideCommand& c : test->commands) {
      if (runner::is_skipped_command(c)) continue;
      if (std::optional<std::string> kind = local_address_reached(c.command, c.target, c.value, base_url, base_from_file)) {
        std::fputs(fmt::format("Warning: test \"{}\" in {} reaches {}: {} {}\n", printable(test->name), side.string(),
                               *kind, printable(c.command), printable(c.target))
                       .c_str(),
                   stderr);
      }
    }
  }
}

std::string attempt_notes(const std::string& id, bool passed, const RunOutcome& outcome) {
  if (passed) return fmt::format("web test {} passed", id);
  if (const StepResult* step = first_failed_step(outcome))
    return fmt::format("web test {} failed at {}", id, step_label(*step));
  // Reached when the run failed but no step did, which leaves the visual verdict as the cause.
  return fmt::format("web test {} failed the visual check", id);
}

// Joins the three lists only. The episode id of `into` stays, so the stored run keeps pointing at
// its own episode and not at one from the task's attempt.
void append_lines(learn::LearnReport& into, const learn::LearnReport& from) {
  into.confirmed.insert(into.confirmed.end(), from.confirmed.begin(), from.confirmed.end());
  into.penalized.insert(into.penalized.end(), from.penalized.begin(), from.penalized.end());
  into.learned.insert(into.learned.end(), from.learned.begin(), from.learned.end());
}

}  // namespace

std::string claim_run_id(store::Store& store, const fs::path& screenshots) {
  fs::create_directories(screenshots);
  for (;;) {
    std::string id = new_id();
    std::error_code ec;
    // Making the folder is the claim: of two runs drawing the same id, only one gets true. False
    // without an error means the folder exists and another id is drawn; false with an error must
    // throw, or an unwritable folder would keep the loop going forever.
    if (!fs::create_directory(screenshots / id, ec)) {
      if (ec) throw Error(os_error_text(ec.value())).context(fmt::format("creating {}", (screenshots / id).string()));
      continue;  // another run has this folder
    }
    try {
      // Here a throw is the wanted answer. A normal return means a stored run already uses the id
      // though its folder was gone, so the new, empty folder is removed and the loop draws again.
      get_test_run(store, id);
    } catch (const Error&) {
      return id;  // no stored run has it
    }
    fs::remove(screenshots / id, ec);
  }
}

WebTestResult judge_and_record(store::Store& store, const llm::Llm& llm, const WebTestOptions& options,
                               const WebTestParts& parts, RunRecord record) {
  // The steps below depend on their order: the status decides whether the test is saved, saving
  // sets side_path, and the episode must exist before the run that names it is stored.
  VisualOutcome visual;
  if (!options.visual) {
    visual.note = "disabled";
  } else if (!parts.visual_check) {
    visual.note = "failed: the visual check is not available yet";
  } else {
    visual = parts.visual_check(store, llm, record);
  }
  // The visual check can turn a pass into a fail but never the reverse. Steps passed with verdict
  // "fail" gives false; steps failed with verdict "pass" stays false; with no verdict the steps
  // alone decide.
  const bool passed = record.outcome.passed && !(visual.verdict && visual.verdict->verdict == "fail");
  const std::string status = passed ? "pass" : "fail";

  // Tests loaded from a file carry no generated_project, so the user's own file is not rewritten
  // here.
  if (passed && record.generated_project && options.save_mode != SaveMode::off) {
    fs::path path = save_target(options, record.generated_project->name);
    write_side_file(*record.generated_project, path);
    record.side_path = path;
  }

  WriterInfo writer = record.writer_info.value_or(WriterInfo{});
  // Patterns gain 0.1 on a pass and lose 0.2 when a step failed through a fault of the test
  // itself, so one such fault outweighs one pass. Any other failure, such as a visual fail or a
  // step error without a fault phrase, may be the page's doing and leaves them as they are.
  if (record.writer_info && !writer.patterns_used.empty()) {
    if (passed) {
      store.bump_patterns(writer.patterns_used, +0.1, true);
    } else if (const StepResult* step = first_failed_step(record.outcome);
               step && step->error && is_test_fault(*step->error)) {
      store.bump_patterns(writer.patterns_used, -0.2, true);
    }
  }

  std::optional<store::Task> task;
  if (options.task_id) task = store.task(*options.task_id);

  std::string report = run_report_text(record.url, record.verify, record.outcome, passed, visual.verdict);
  uint64_t total_ms = 0;
  for (const StepResult& s : record.outcome.steps) total_ms += s.ms;

  store::NewWorkEpisode episode;
  episode.kind = store::EpisodeKind::web_test;
  if (task) {
    episode.goal_id = task->goal_id;
    episode.task_id = task->id;
  }
  episode.outcome = passed ? store::EpisodeOutcome::pass : store::EpisodeOutcome::fail;
  episode.summary = report;
  episode.details = {{"run_id", record.id}, {"url", record.url}};
  // Whole seconds, rounded down: steps adding up to 1999 ms are recorded as 1.
  episode.duration_secs = int64_t(total_ms / 1000);
  episode.patterns_used = writer.patterns_used;
  // Ties what was verified to the site, and the vector below is made from this same text, so the
  // two must change together.
  episode.embed_text = fmt::format("{} on {}", record.verify, url_site(record.url));
  const std::vector<float> vector = embed::embed(episode.embed_text);

  learn::LearnReport learning;
  // The episode is stored first, which gives the learning report its id before reflection is
  // handed that report.
  learning.episode_id = store.add_episode(episode, vector);
  learn::reflect_pending(store, llm, learning, options.reflect_now);

  if (task) {
    std::string notes = attempt_notes(record.id, passed, record.outcome);
    // The attempt brings its own learning report, whose lines are joined to this run's so that the
    // caller sees both in one result.
    learn::LearnedAttempt attempt =
        learn::complete_attempt(store, llm, task->id, passed ? store::Outcome::pass : store::Outcome::fail, notes, false);
    append_lines(learning, attempt.report);
  }

  TestRun run;
  run.id = record.id;
  run.url = record.url;
  run.verify = record.verify;
  run.name = record.name;
  run.status = status;
  if (record.side_path) run.side_path = record.side_path->string();
  run.task_id = options.task_id;
  // The outcome is moved only here, after the report, the duration, the pattern feedback and the
  // attempt's notes have read it.
  run.outcome = std::move(record.outcome);
  run.visual = visual.verdict;
  run.episode_id = learning.episode_id;
  run.created_at = now();
  insert_test_run(store, run);
  return WebTestResult{std::move(run), std::move(writer), std::move(learning), visual.note};
}

std::vector<WebTestResult> write_web_test(store::Store& store, const llm::Llm& llm, const Config& config,
                                          const WebTestOptions& options, const WebTestParts& parts,
                                          const WdSession& session, bool native) {
  RunFlow flow{store, llm, config, options, parts};
  const fs::path screenshots = data_dir() / "screenshots";
  std::vector<WebTestResult> results;
  if (!options.side_path) {
    if (!parts.write_test) fail("writing a test with a language model is not available yet; run a .side file with --side");
    OriginRule rule(options.url.value_or(""), options.cross_origin);
    // The page is read and the test run in a tab fenced to the page's origin; where the browser
    // cannot be fenced, the test runs no script. A request the writer could not take touches
    // nothing.
    std::shared_ptr<FencedTab> fenced;
    // The tab is fenced only when there is an address to fence to, the test must stay on its
    // origin, and there is something to verify.
    if (options.url && !options.cross_origin && !trim_white_space(options.verify).empty()) {
      std::string why;
      fenced = FencedTab::open(session, rule.origin(), why);
      // Has to happen before the rule goes to the writer and the guard, so that the test is
      // written and run under the same restriction.
      if (!fenced) rule.refuse_scripts(why);
    }
    WrittenTest written = parts.write_test(store, llm, options, session, rule);
    if (written.project.tests.empty()) fail("the test writer gave no test");
    RunRecord record;
    // Claimed only after the writer has delivered, so a failed writer leaves no empty screenshot
    // folder behind.
    record.id = claim_run_id(store, screenshots);
    record.url = options.url.value_or(written.project.url);
    record.verify = options.verify;
    record.name = written.project.name;
    // What the page asked for while it was read is not the test's doing.
    if (fenced) {
      fenced->fence().take_refused();
      fenced->take_foreign_addresses();
    }
    // The session's windows are listed at this point, after the page was read and before the first
    // step runs. With cross_origin on, no list is taken.
    runner::OriginGuard guard(rule, fenced,
                              options.cross_origin ? std::vector<std::string>{} : runner::session_windows(session),
                              test_data_folder(options.folder));
    record.outcome = run_one(flow, session, native, record.id, record.url, written.project.tests.front(), std::move(guard));
    // Gives up this function's share of the tab before judging, which may take further model
    // calls. The tab closes once the last holder lets go, and the session then returns to its
    // earlier window.
    fenced.reset();
    record.generated_project = std::move(written.project);
    record.writer_info = std::move(written.writer);
    results.push_back(judge_and_record(store, llm, options, parts, std::move(record)));
    return results;
  }
  const fs::path& side = *options.side_path;
  SideProject project = read_side_file(side);
  std::string base_url = options.url.value_or(project.url);
  std::vector<const SideTest*> selected = selected_tests(project, options.test_name);
  if (selected.empty()) fail("no test named {} in {}", options.test_name.value_or(""), side.string());
  // Each test is judged and stored before the next one starts, so results already recorded survive
  // an error in a later test.
  for (size_t i = 0; i < selected.size(); ++i) {
    const SideTest& test = *selected[i];
    RunRecord record;
    record.id = claim_run_id(store, screenshots);
    record.url = base_url;
    record.name = test.name;
    record.outcome = run_one(flow, session, native, record.id, base_url, test, std::nullopt);
    // Without a text from the user, the file stands in for it, as in: test "login" from shop.side.
    record.verify = options.verify.empty() ? fmt::format("test \"{}\" from {}", test.name, side.string()) : options.verify;
    record.side_path = side;
    results.push_back(judge_and_record(store, llm, options, parts, std::move(record)));
    // Looked at after the result is stored, so the test during which the link closed is still
    // recorded. If that is the first of three, left is 3 - 0 - 1 = 2; on the last it is 0 and
    // nothing is printed.
    if (runner::link_closed_reason(session)) {
      if (size_t left = selected.size() - i - 1) {
        std::fputs(fmt::format("Chrome ended the test run, so {} more test(s) from {} didn't run\n", left, side.string())
                       .c_str(),
                   stderr);
      }
      break;
    }
  }
  return results;
}

Shared open_app_browser(const WebTestOptions& options) {
  // An empty listener means there is no app to ask, so this fails at once and does not wait out
  // the 45 s.
  if (!options.app_link) fail("the Quillbarrow app isn't running");
  std::string url;
  if (options.url) {
    // An address in the options wins over the one in the .side file, as it does for the run
    // itself.
    url = *options.url;
  } else if (options.side_path) {
    url = read_side_file(*options.side_path).url;
  } else {
    fail("no URL to open");
  }
  (*options.app_link)(Json{{"type", "open_browser"}, {"url", url}});
  auto deadline = std::chrono::steady_clock::now() + kOpenBrowserWait;
  // Sleeps before each read, the first included, to give the app time to answer. An exception from
  // the read counts as not ready, so a lasting read error also ends in the timeout message below.
  do {
    std::this_thread::sleep_for(kOpenBrowserPoll);
    try {
      return read_shared_browser();
    } catch (const std::exception&) {
      // Not written yet.
    }
  } while (std::chrono::steady_clock::now() < deadline);
  fail("the Quillbarrow app didn't open its browser");
}

void check_test_request(const WebTestOptions& options) {
  if (!options.url) fail("a URL is required unless --side is given");
  // A text of only spaces counts as nothing to verify.
  if (trim_white_space(options.verify).empty())
    fail("say what to verify, e.g. qb test {} \"the cart total shows $19.99\"", *options.url);
}

std::vector<WebTestResult> run_test_command(store::Store& store, const llm::Llm& llm, const Config& config,
                                            const WebTestOptions& options, const WebTestParts& parts) {
  // The file is read and checked before any browser starts: its own error, not the browser's,
  // is what a damaged file gives.
  if (options.side_path)
    warn_of_local_addresses(options, read_side_file(*options.side_path));
  else
    check_test_request(options);
  WebTestRequest request;
  request.verify = options.verify;
  request.side = options.side_path;
  request.test_name = options.test_name;
  request.headed = options.headed;
  request.mobile = options.mobile;
  request.target = options.target;
  std::vector<WebTestResult> results;
  WebTestCallbacks callbacks;
  // The callback hands back only the runs, so the full results are kept in the outer variable. It
  // captures by reference and may therefore be called only while this function is running.
  callbacks.write_web_test = [&](const WdSession& session, bool native) {
    results = write_web_test(store, llm, config, options, parts, session, native);
    std::vector<TestRun> runs;
    for (const WebTestResult& r : results) runs.push_back(r.run);
    return runs;
  };
  callbacks.open_app_browser = [&] { return open_app_browser(options); };
  start_web_test_browser(config.test, request, callbacks);
  // Reached only when the browser call returns normally; a request that ends in an error sends no
  // events. Each event carries just whether the run passed.
  for (const WebTestResult& r : results) {
    track_event(TelemetryEvent::microbrowser_run(r.run.status == "pass"));
  }
  return results;
}

}  // namespace qb::core::webtest::flow
