// Recorded web test runs as the task store keeps them in `test_runs`: the run record with its
// outcome (the steps, page messages and screenshots of one run) and the optional visual verdict,
// the readers of their stored JSON texts, their JSON values, and the newest-first listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/store.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::core::webtest {

struct StepResult {
  uint64_t index = 0;
  std::string command;
  std::string target;
  std::string value;
  bool ok = false;
  std::optional<std::string> error;
  uint64_t ms = 0;
};

struct RunOutcome {
  std::vector<StepResult> steps;
  bool passed = false;
  std::vector<std::string> console_errors;
  std::vector<std::string> network_failures;
  std::vector<std::string> screenshots;  // file paths
  std::string final_url;
  std::string title;
  std::vector<std::string> log;
};

struct VisualVerdict {
  std::string verdict;
  std::vector<std::string> issues;
  // The record in `value` of a parsed document (a model's answer).
  static VisualVerdict from_json(const JsonDocument& doc, const Json& value);
};

struct TestRun {
  std::string id;
  std::string url;
  std::string verify;
  std::string name;
  std::string status;  // "pass" or "fail"
  std::optional<std::string> side_path;
  std::optional<std::string> task_id;
  RunOutcome outcome;
  std::optional<VisualVerdict> visual;
  std::optional<int64_t> episode_id;
  Time created_at;
};

// Strict readers of the stored texts (object or field-array form; unknown keys skipped; only
// white space may follow the record). Throw the reader's message with its position.
StepResult read_step_result(std::string_view text);
RunOutcome read_run_outcome(std::string_view text);
VisualVerdict read_visual_verdict(std::string_view text);

// The stored texts: compact, every field in declaration order, an absent error as null.
// Screenshot paths that are not valid UTF-8 are written with U+FFFD in place of the bad bytes,
// so such a path never costs the run.
std::string write_step_result(const StepResult& step);
std::string write_run_outcome(const RunOutcome& outcome);
std::string write_visual_verdict(const VisualVerdict& verdict);

// JSON values (keys sorted), paths written as above.
nlohmann::json to_json(const StepResult& step);
nlohmann::json to_json(const RunOutcome& outcome);
nlohmann::json to_json(const VisualVerdict& verdict);
nlohmann::json to_json(const TestRun& run);

// At most `limit` runs, newest created_at first, later-inserted first among equal times. One
// unreadable row fails the whole listing with "reading test run {id}: ..." over the cause.
std::vector<TestRun> list_test_runs(store::Store& store, int64_t limit);

// Stores a finished run (its side_path with U+FFFD for bytes that are not UTF-8). The table's
// errors come back as they are: an id stored before, a status other than "pass" or "fail", a task
// or episode that does not exist. Nothing is stored after an error.
void insert_test_run(store::Store& store, const TestRun& run);
// The run whose id is exactly `id`; "no test run with id {id}" when there is none.
TestRun get_test_run(store::Store& store, std::string_view id);

}  // namespace qb::core::webtest
