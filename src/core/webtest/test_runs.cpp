/*
 * Moves test runs between three forms: the TestRun struct, the table row whose outcome and visual
 * columns hold JSON text, and the JSON values given in replies. Storing turns the nested records
 * into text and hands the row to the store; listing and lookup parse that text back through the
 * same strict readers the public read functions use. One set of builders makes both the stored
 * text and the reply values, with the treatment of paths passed in, since storing repairs bad
 * bytes and replies refuse them.
 */
#include "core/webtest/test_runs.hpp"

#include <fmt/format.h>

#include "core/store/record_json.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

namespace {

using nlohmann::json;

std::vector<std::string> string_list(const JsonDocument& doc, const Json& value) {
  if (!value.is_array()) json_invalid_type(doc, value, "a sequence");
  std::vector<std::string> out;
  for (const Json& item : value) out.push_back(json_string(doc, item));
  return out;
}

StepResult read_step(const JsonDocument& doc, const Json& value) {
  // The list gives the positions of the field-array form, so its order is part of the stored
  // format. It matches the key order step_json writes.
  JsonRecord r(doc, value, "struct StepResult", {"index", "command", "target", "value", "ok", "error", "ms"});
  StepResult s;
  s.index = r.u64("index");
  s.command = r.string("command");
  s.target = r.string("target");
  s.value = r.string("value");
  s.ok = r.boolean("ok");
  s.error = r.opt_string("error");
  s.ms = r.u64("ms");
  return s;
}

RunOutcome read_outcome(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct RunOutcome",
               {"steps", "passed", "console_errors", "network_failures", "screenshots", "final_url", "title", "log"});
  RunOutcome o;
  const Json& steps = r.require("steps");
  // Checked by hand because the items are records; the lists of plain strings get the same check
  // inside string_list.
  if (!steps.is_array()) json_invalid_type(doc, steps, "a sequence");
  for (const Json& step : steps) o.steps.push_back(read_step(doc, step));
  o.passed = r.boolean("passed");
  o.console_errors = string_list(doc, r.require("console_errors"));
  o.network_failures = string_list(doc, r.require("network_failures"));
  o.screenshots = string_list(doc, r.require("screenshots"));
  o.final_url = r.string("final_url");
  o.title = r.string("title");
  o.log = string_list(doc, r.require("log"));
  return o;
}

VisualVerdict read_verdict(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct VisualVerdict", {"verdict", "issues"});
  VisualVerdict v;
  v.verdict = r.string("verdict");
  v.issues = string_list(doc, r.require("issues"));
  return v;
}

OrderedJson step_json(const StepResult& s) {
  // Both branches are wrapped in OrderedJson because the two sides of a conditional need one
  // common type. A step without an error still writes the key, with null.
  return {{"index", s.index}, {"command", s.command}, {"target", s.target}, {"value", s.value},
          {"ok", s.ok},       {"error", s.error ? OrderedJson(*s.error) : OrderedJson(nullptr)}, {"ms", s.ms}};
}

// The text a path is written as: stored texts replace bytes that are not UTF-8 with U+FFFD (the
// run must not be lost for them); replies refuse such a path read from elsewhere.
using PathText = std::string (*)(std::string_view);

// The refusing PathText: the byte FF in a name fails here, while utf8_lossy would write U+FFFD in
// its place. Valid text comes back unchanged from this one.
std::string checked_path(std::string_view path) {
  if (!is_utf8(path)) fail("path contains invalid UTF-8 characters");
  return std::string(path);
}

// `path_text` is applied to the screenshots alone; the other strings go in as they are.
OrderedJson outcome_json(const RunOutcome& o, PathText path_text) {
  OrderedJson steps = OrderedJson::array();
  for (const StepResult& s : o.steps) steps.push_back(step_json(s));
  OrderedJson shots = OrderedJson::array();
  for (const std::string& p : o.screenshots) shots.push_back(path_text(p));
  return {{"steps", std::move(steps)},
          {"passed", o.passed},
          {"console_errors", o.console_errors},
          {"network_failures", o.network_failures},
          {"screenshots", std::move(shots)},
          {"final_url", o.final_url},
          {"title", o.title},
          {"log", o.log}};
}

OrderedJson verdict_json(const VisualVerdict& v) { return {{"verdict", v.verdict}, {"issues", v.issues}}; }

// Plain columns are copied, while the two JSON columns are parsed and can throw. The context names
// the column, so a failure in `visual` can be told from one in `outcome`. A row without a visual
// text leaves the verdict empty.
TestRun run_from_row(const store::TestRunRow& row) {
  TestRun r;
  r.id = row.id;
  r.url = row.url;
  r.verify = row.verify;
  r.name = row.name;
  r.status = row.status;
  r.side_path = row.side_path;
  r.task_id = row.task_id;
  r.outcome = with_context("outcome", [&] { return read_run_outcome(row.outcome); });
  if (row.visual) r.visual = with_context("visual", [&] { return read_visual_verdict(*row.visual); });
  r.episode_id = row.episode_id;
  r.created_at = row.created_at;
  return r;
}

}  // namespace

StepResult read_step_result(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  return read_step(doc, doc.root());
}

RunOutcome read_run_outcome(std::string_view text) {
  // The document lives only for this call; the outcome returned owns its strings.
  JsonDocument doc = JsonDocument::parse(text);
  return read_outcome(doc, doc.root());
}

VisualVerdict read_visual_verdict(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  return read_verdict(doc, doc.root());
}

// Reads from a document the caller has already parsed, so error positions refer to that whole
// text. The checks are the same as for a stored verdict.
VisualVerdict VisualVerdict::from_json(const JsonDocument& doc, const Json& value) { return read_verdict(doc, value); }

std::string write_step_result(const StepResult& step) { return dump_json(step_json(step)); }
// Passing utf8_lossy keeps a bad screenshot path from stopping the write.
std::string write_run_outcome(const RunOutcome& outcome) { return dump_json(outcome_json(outcome, utf8_lossy)); }
std::string write_visual_verdict(const VisualVerdict& verdict) { return dump_json(verdict_json(verdict)); }

// Converting the ordered value to plain json sorts the keys, so the field order of the stored text
// is not kept here.
json to_json(const StepResult& s) { return json(step_json(s)); }
// Throws when a screenshot path is not UTF-8. Runs read back from the store had such bytes
// replaced when insert_test_run wrote them.
json to_json(const RunOutcome& o) { return json(outcome_json(o, checked_path)); }
json to_json(const VisualVerdict& v) { return json(verdict_json(v)); }

// Absent optional fields appear as null, so the set of keys is the same for each run. A bad side
// path or screenshot path makes the whole conversion throw.
json to_json(const TestRun& r) {
  return {{"id", r.id},
          {"url", r.url},
          {"verify", r.verify},
          {"name", r.name},
          {"status", r.status},
          {"side_path", r.side_path ? json(checked_path(*r.side_path)) : json(nullptr)},
          {"task_id", r.task_id ? json(*r.task_id) : json(nullptr)},
          {"outcome", to_json(r.outcome)},
          {"visual", r.visual ? to_json(*r.visual) : json(nullptr)},
          {"episode_id", r.episode_id ? json(*r.episode_id) : json(nullptr)},
          {"created_at", store::json_time(r.created_at)}};
}

std::vector<TestRun> list_test_runs(store::Store& store, int64_t limit) {
  std::vector<TestRun> out;
  // Rows are converted as the store hands them over, and the list keeps the order in which they
  // arrive.
  store.read_test_runs(limit, [&](const store::TestRunRow& row) { out.push_back(run_from_row(row)); });
  return out;
}

// The JSON texts are built before the store is called, so an error while building them leaves the
// table untouched.
void insert_test_run(store::Store& store, const TestRun& run) {
  store::TestRunRow row;
  row.id = run.id;
  row.url = run.url;
  row.verify = run.verify;
  row.name = run.name;
  row.status = run.status;
  // The replacement is one-way: a side path with bad bytes reads back with U+FFFD in it and no
  // longer equals the file's real name.
  if (run.side_path) row.side_path = utf8_lossy(*run.side_path);
  row.task_id = run.task_id;
  row.outcome = write_run_outcome(run.outcome);
  if (run.visual) row.visual = write_visual_verdict(*run.visual);
  row.episode_id = run.episode_id;
  row.created_at = run.created_at;
  store.insert_test_run(row);
}

TestRun get_test_run(store::Store& store, std::string_view id) {
  std::optional<store::TestRunRow> row = store.find_test_run(id);
  if (!row) fail("no test run with id {}", id);
  // Adds the id around the column context from run_from_row, so the error tells both which run and
  // which column could not be read.
  return with_context(fmt::format("reading test run {}", row->id), [&] { return run_from_row(*row); });
}

}  // namespace qb::core::webtest
