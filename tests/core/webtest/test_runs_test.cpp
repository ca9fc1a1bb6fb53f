// Run records as the task store keeps them: compact texts in declaration order, strict readers,
// and the test_runs rows checked with the sqlite3 command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "core/store/store.hpp"
#include "core/webtest/test_runs.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

using qb::testing::error_of;

// Runs the sqlite3 program and returns its standard output, so rows are checked without going
// through the store's own readers. The SQL sits inside double quotes in a shell command: string
// literals in it use single quotes, and a double quote needs a backslash that reaches the shell.
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  // pclose waits for the command to end, and it runs before the caller gets the result. A
  // statement that writes has therefore finished by the time this function returns.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// One step that passed and one that failed. The indexes go from 0 to 2, so a writer that numbered
// steps by their place in the list would be noticed.
RunOutcome sample_outcome() {
  RunOutcome o;
  o.steps.push_back({0, "open", "/", "", true, std::nullopt, 412});
  // The duration is the largest unsigned 64-bit value and has to come through as exact digits.
  o.steps.push_back({2, "click", "id=b", "", false, std::string("no such element: x"), 18446744073709551615ull});
  o.passed = false;
  o.console_errors = {"boom"};
  o.network_failures = {"404 http://x/a.png"};
  o.screenshots = {"/s/1.png"};
  o.final_url = "http://x/";
  // A non-ASCII letter and quotes: the first is written as it is, the second are escaped.
  o.title = "Tïtle \"q\"";
  o.log = {"hi"};
  return o;
}

TEST(RunRecords, TextsAreCompactInDeclarationOrder) {
  // A step without an error still gets the key, with null as its value.
  EXPECT_EQ(write_step_result({0, "open", "/", "", true, std::nullopt, 412}),
            R"({"index":0,"command":"open","target":"/","value":"","ok":true,"error":null,"ms":412})");
  EXPECT_EQ(write_run_outcome(sample_outcome()),
            R"({"steps":[{"index":0,"command":"open","target":"/","value":"","ok":true,"error":null,"ms":412},)"
            R"({"index":2,"command":"click","target":"id=b","value":"","ok":false,"error":"no such element: x",)"
            R"("ms":18446744073709551615}],"passed":false,"console_errors":["boom"],)"
            R"("network_failures":["404 http://x/a.png"],"screenshots":["/s/1.png"],"final_url":"http://x/",)"
            R"("title":"Tïtle \"q\"","log":["hi"]})");
  // Empty members are written out, not dropped. They have to be, because the reader refuses an
  // outcome that lacks one of them, as the refusals below show for `steps` and `log`.
  EXPECT_EQ(write_run_outcome(RunOutcome{}),
            R"({"steps":[],"passed":false,"console_errors":[],"network_failures":[],"screenshots":[],)"
            R"("final_url":"","title":"","log":[]})");
  EXPECT_EQ(write_visual_verdict({"PASS", {}}), R"({"verdict":"PASS","issues":[]})");
  // The value form keeps the same members, keys sorted.
  EXPECT_EQ(to_json(StepResult{0, "open", "/", "", true, std::nullopt, 1}).dump(),
            R"({"command":"open","error":null,"index":0,"ms":1,"ok":true,"target":"/","value":""})");
}

// The round trip is compared as text: whatever reading lost or changed would show up when the
// record is written again.
TEST(RunRecords, ReadBackAndFormsAgree) {
  RunOutcome o = sample_outcome();
  std::string text = write_run_outcome(o);
  RunOutcome back = read_run_outcome(text);
  EXPECT_EQ(write_run_outcome(back), text);
  // Reverse key order, unknown keys and the array form read to the same record.
  EXPECT_EQ(write_step_result(read_step_result(
                R"({"ms":3,"x":{"y":[1]},"ok":false,"value":"v","target":"t","command":"c","index":1})")),
            R"({"index":1,"command":"c","target":"t","value":"v","ok":false,"error":null,"ms":3})");
  // The array form carries no keys, so position decides: steps, passed, console errors, network
  // failures, screenshots, final url, title, log. Reordering the declaration would change what
  // such a text means.
  EXPECT_EQ(write_run_outcome(read_run_outcome(R"([[],true,[],[],[],"u","t",[]])")),
            R"({"steps":[],"passed":true,"console_errors":[],"network_failures":[],"screenshots":[],)"
            R"("final_url":"u","title":"t","log":[]})");
  // ok is true and an error is present, yet the step is read: the reader doesn't check the two
  // against each other.
  EXPECT_EQ(read_step_result(R"({"index":0,"command":"","target":"","value":"","ok":true,"error":"e","ms":0})").error,
            std::optional<std::string>("e"));
}

TEST(RunRecords, ReaderRefusals) {
  // Each row holds a call, not a text, because three different readers are covered.
  struct Case {
    std::function<void()> read;
    std::string message;
  };
  // The members of a step without braces and without `ms`, so that rows can append their own `ms`
  // or leave it out. `error` is missing as well and is never complained about: it is the optional
  // member.
  const std::string step_ok = R"("index":0,"command":"","target":"","value":"","ok":true)";
  // A missing member is reported at the closing brace, hence column 2 for {} and column 111 for
  // the outcome without `log`; with several missing, the first in declaration order is named. 1e3
  // is a whole number but counts as floating point because of its exponent.
  const Case cases[] = {
      {[] { read_run_outcome("{}"); }, "missing field `steps` at line 1 column 2"},
      {[] { read_step_result("{}"); }, "missing field `index` at line 1 column 2"},
      {[] { read_visual_verdict("{}"); }, "missing field `verdict` at line 1 column 2"},
      {[] { read_run_outcome(R"({"steps":[],"passed":true,"console_errors":[],"network_failures":[],)"
                             R"("screenshots":[],"final_url":"","title":""})"); },
       "missing field `log` at line 1 column 111"},
      {[] { read_run_outcome(R"([[],true,[],[],[],"","t"])"); },
       "invalid length 7, expected struct RunOutcome with 8 elements at line 1 column 25"},
      {[] { read_run_outcome("null"); }, "invalid type: null, expected struct RunOutcome at line 1 column 4"},
      {[] { read_run_outcome(R"({"passed":true,"passed":true})"); }, "duplicate field `passed`"},
      {[&] { read_step_result("{" + step_ok + "}"); }, "missing field `ms`"},
      {[&] { read_step_result("{" + step_ok + R"(,"ms":-1})"); }, "invalid value: integer `-1`"},
      {[&] { read_step_result("{" + step_ok + R"(,"ms":1.5})"); }, "invalid type: floating point"},
      {[&] { read_step_result("{" + step_ok + R"(,"ms":1e3})"); }, "invalid type: floating point"},
      {[] { read_step_result(R"({"index":0,"command":"","target":"","value":"","ok":"true","ms":1})"); },
       "invalid type: string \"true\", expected a boolean"},
      {[] { read_step_result(R"({"index":0,"command":"","target":"","value":"","ok":1,"ms":1})"); },
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    std::string message = error_of(c.read);
    // No separate check for kNoError is needed, since each row has a message that must be found.
    EXPECT_NE(message.find(c.message), std::string::npos) << c.message << " -> " << message;
  }
  // A step missing `ms` fails the whole outcome.
  EXPECT_NE(error_of([&] {
              // The outcome around the step is complete, so the error can only come from the step
              // inside it.
              read_run_outcome(R"({"steps":[{)" + step_ok + R"(}],"passed":true,"console_errors":[],)"
                               R"("network_failures":[],"screenshots":[],"final_url":"","title":"","log":[]})");
            }).find("missing field `ms`"),
            std::string::npos);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and
// database.
class TestRunTable : public ::testing::Test {
 protected:
  std::filesystem::path db_path() { return dir_ / "tasks.db"; }
  // Builds a row the table accepts; tests then alter one part of it. created must be a text
  // parse_time can read, because the result is dereferenced directly. The status is "pass"
  // although the sample outcome has passed = false: the two are stored independently.
  TestRun run(std::string id, std::string created) {
    TestRun r;
    r.id = std::move(id);
    r.url = "http://x/";
    r.verify = "it loads";
    r.name = "smoke";
    r.status = "pass";
    r.outcome = sample_outcome();
    r.created_at = *parse_time(created);
    return r;
  }
  // Must stay above store_. Members are built in declaration order and opening the store needs the
  // folder's path; in the reverse order of destruction the store goes before the folder.
  qb::testing::TempDir dir_;
  store::Store store_ = store::Store::open(db_path());
};

TEST_F(TestRunTable, RowsAsStoredAndReadBack) {
  TestRun a = run("a", "2025-03-04T09:30:00.250Z");
  a.visual = VisualVerdict{"fail", {"button hidden"}};
  // The byte 0xFF can't occur in UTF-8. It is stored as the replacement character U+FFFD, the
  // bytes EF BF BD; the screenshot path below gets the same treatment inside the outcome's JSON.
  a.side_path = std::string("/t/\xff.side");
  a.outcome.screenshots = {"/s/\xfe.png"};
  insert_test_run(store_, a);
  TestRun b = run("b", "2025-03-04T09:30:00Z");
  insert_test_run(store_, b);
  TestRun c = run("c", "2025-03-04T09:30:00Z");
  c.status = "fail";
  insert_test_run(store_, c);

  // The command line prints NULL as nothing, hence the empty columns for b and c, and IS NULL
  // turns the episode into a visible 1. Times are stored with a space and +00:00, and the fraction
  // appears only when there is one.
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT id, created_at, side_path, visual, episode_id IS NULL FROM test_runs ORDER BY rowid"),
            "a|2025-03-04 09:30:00.250+00:00|/t/\xEF\xBF\xBD.side|{\"verdict\":\"fail\",\"issues\":[\"button hidden\"]}|1\n"
            "b|2025-03-04 09:30:00+00:00|||1\n"
            "c|2025-03-04 09:30:00+00:00|||1\n");
  // The column holds exactly what write_run_outcome returns, so the bad byte is replaced by the
  // writer too.
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT outcome FROM test_runs WHERE id = 'a'"),
            write_run_outcome(a.outcome) + "\n");
  EXPECT_NE(sqlite3_cli(db_path(), "SELECT outcome FROM test_runs WHERE id = 'a'").find("/s/\xEF\xBF\xBD.png"),
            std::string::npos);

  std::vector<std::string> order;
  for (const TestRun& r : list_test_runs(store_, 10)) order.push_back(r.id);
  // Newest first: a is 250 ms later than the others. b and c share a time, and c, inserted later,
  // comes before b.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
  // A limit of 0 means no rows, not "no limit".
  EXPECT_TRUE(list_test_runs(store_, 0).empty());
  EXPECT_EQ(list_test_runs(store_, 2).size(), 2u);

  TestRun got = get_test_run(store_, "a");
  EXPECT_EQ(got.visual->issues, std::vector<std::string>{"button hidden"});
  // The replacement can't be undone, so the path read back differs from the one in a. That is why
  // members are compared singly here.
  EXPECT_EQ(got.side_path, std::optional<std::string>("/t/\xEF\xBF\xBD.side"));
  EXPECT_EQ(got.created_at, a.created_at);
  EXPECT_FALSE(get_test_run(store_, "b").visual.has_value());
  // Ids are matched with case: "a" exists, "A" doesn't.
  EXPECT_EQ(error_of([&] { get_test_run(store_, "A"); }), "no test run with id A");
}

TEST_F(TestRunTable, RefusedRowsStoreNothing) {
  insert_test_run(store_, run("a", "2025-03-04T09:30:00Z"));
  TestRun bad = run("z", "2025-03-04T09:30:00Z");
  // The column takes a fixed set of words; "pass" and "fail" are accepted above, "passed" is not.
  bad.status = "passed";
  EXPECT_NE(error_of([&] { insert_test_run(store_, bad); }).find("CHECK constraint failed"), std::string::npos);
  // The time differs from the first row's, so the clash is on the id alone.
  EXPECT_NE(error_of([&] { insert_test_run(store_, run("a", "2025-03-04T09:31:00Z")); }).find("UNIQUE"),
            std::string::npos);
  TestRun orphan = run("o", "2025-03-04T09:30:00Z");
  orphan.task_id = "no-such-task";
  // SQLite checks foreign keys only on connections where that is switched on, so this also shows
  // that the store's connection has it on.
  EXPECT_NE(error_of([&] { insert_test_run(store_, orphan); }).find("FOREIGN KEY"), std::string::npos);
  // group_concat joins ids with commas: had one of the refused rows been kept, the text would be
  // longer than "a".
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(id) FROM test_runs"), "a\n");
}

TEST_F(TestRunTable, AnOutcomeWithTrailingTextMakesTheRowUnreadable) {
  insert_test_run(store_, run("ok", "2025-03-04T09:30:00Z"));
  // Written with the command line because insert_test_run takes a record, not raw text. Each \\\"
  // becomes \" in the shell command and a plain quote in the SQL.
  sqlite3_cli(db_path(), "INSERT INTO test_runs (id, url, verify, name, status, outcome, created_at) VALUES "
                         "('bad', '', '', '', 'pass', '{\\\"steps\\\":[]} {}', '2025-03-05 00:00:00+00:00')");
  // The error names the row, which tells which record to look at.
  EXPECT_NE(error_of([&] { get_test_run(store_, "bad"); }).find("reading test run bad"), std::string::npos);
  // The bad row is the newer one and within the limit. One unreadable row fails the whole list
  // instead of being skipped.
  EXPECT_NE(error_of([&] { list_test_runs(store_, 10); }), qb::testing::kNoError);
  // Reading by id touches one row, so the good one is still available.
  EXPECT_EQ(get_test_run(store_, "ok").id, "ok");
}

}  // namespace
}  // namespace qb::core::webtest
