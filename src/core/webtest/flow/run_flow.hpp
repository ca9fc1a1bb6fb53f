// One web test request from its options to stored results: the browser for the target, the
// tests (loaded from a .side file or written for the page), each run with the side runner,
// judged, learned from, recorded on a task and stored.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/learn/learning.hpp"
#include "core/llm/llm.hpp"
#include "core/store/store.hpp"
#include "core/webtest/runner/run_test.hpp"
#include "core/webtest/web_test_start.hpp"

namespace qb::core::webtest::flow {

enum class SaveMode { default_folder, path, off };

struct WebTestOptions {
  std::string verify;
  std::filesystem::path folder;  // where the request comes from: saved tests go to its repository
  std::optional<std::string> url;
  std::optional<std::filesystem::path> side_path;
  std::optional<std::string> test_name;
  std::optional<std::string> task_id;
  SaveMode save_mode = SaveMode::default_folder;
  // SaveMode::path: an existing folder, or a path ending in "/", saves inside it; any other path
  // is the file. A relative path is taken from `folder`.
  std::filesystem::path save_path;
  WebTestTarget target;
  bool visual = true;
  bool headed = false;
  bool mobile = false;
  bool reflect_now = true;
  // A written test may leave the page's origin (http and https only); off, it stays on it.
  bool cross_origin = false;
  // The running desktop app's line: the run's live events and the request to open its browser.
  runner::RunListener app_link;
  // Follows each run's start, steps and end (no frames), such as a progress line on a terminal.
  runner::RunListener progress;
};

// Who wrote a generated test: the backend, those that failed before it, the patterns used.
struct WriterInfo {
  std::optional<llm::Backend> written_by;
  std::vector<std::pair<llm::Backend, std::string>> escalations;
  std::vector<std::string> patterns_used;
};

// One finished run, handed to judge_and_record.
struct RunRecord {
  std::string id;
  std::string url;
  std::string verify;
  std::string name;
  RunOutcome outcome;
  std::optional<std::filesystem::path> side_path;
  std::optional<SideProject> generated_project;
  std::optional<WriterInfo> writer_info;
};

struct WebTestResult {
  TestRun run;
  WriterInfo writer;  // empty for tests from a file
  learn::LearnReport learning_report;
  std::optional<std::string> visual_skipped;
};

// The verdict of the screenshot check, or the note of why it was skipped.
struct VisualOutcome {
  std::optional<VisualVerdict> verdict;
  std::optional<std::string> note;
};

struct WrittenTest {
  SideProject project;  // one test
  WriterInfo writer;
};

// The test writer and the visual check, which live with the model code; an empty one is
// reported as not available.
struct WebTestParts {
  // `stays_on`: the rule the test's commands must keep, which the writer holds each answer to.
  std::function<WrittenTest(store::Store&, const llm::Llm&, const WebTestOptions&, const WdSession&,
                            const OriginRule& stays_on)>
      write_test;
  std::function<VisualOutcome(store::Store&, const llm::Llm&, const RunRecord&)> visual_check;
};

// Whether a test to be written is asked for whole: fails with "a URL is required unless --side
// is given" or "say what to verify, e.g. ...". Checked before any browser starts.
void check_test_request(const WebTestOptions& options);

// Reads the .side file, or checks the request for a test to be written, before anything starts
// (read_side_file's errors, check_test_request's); then starts the browser for the options'
// target, runs the tests and returns one result per test.
std::vector<WebTestResult> run_test_command(store::Store& store, const llm::Llm& llm, const Config& config,
                                            const WebTestOptions& options, const WebTestParts& parts = {});

// The tests of the request in the given session, each run, judged and stored.
std::vector<WebTestResult> write_web_test(store::Store& store, const llm::Llm& llm, const Config& config,
                                          const WebTestOptions& options, const WebTestParts& parts,
                                          const WdSession& session, bool native);

// The visual check, the status, saving a passing generated test, pattern feedback, the task's
// attempt, the episode and reflection, and the stored run.
WebTestResult judge_and_record(store::Store& store, const llm::Llm& llm, const WebTestOptions& options,
                               const WebTestParts& parts, RunRecord record);

// Asks the running app to open its browser and waits up to 45 s for its browser.json.
Shared open_app_browser(const WebTestOptions& options);

// A fresh 6-character run id whose screenshot folder is created here (so no other run takes it)
// and that no stored run has.
std::string claim_run_id(store::Store& store, const std::filesystem::path& screenshots);

}  // namespace qb::core::webtest::flow
