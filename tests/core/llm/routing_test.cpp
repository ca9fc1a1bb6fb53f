// Routing of requests to backends by mode, purpose and the recorded calls, and the completion
// driver over real clients (against the fake server) and canned replies, with a real store.
#include <gtest/gtest.h>

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"
#include "core/store_file.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "testing/errors.hpp"

namespace qb::core::llm {
namespace {

using nlohmann::json;
using qb::testing::error_chain_of;

// A record with a strict reader of its own, like the planner's answer.
struct PlanOut {
  std::vector<std::string> tasks;
  // Missing or mistyped tasks are refused here, but an empty list passes. Rejecting that is left
  // to the check handed to complete_json.
  static PlanOut from_json(const JsonDocument& doc, const Json& value) {
    JsonRecord rec(doc, value, "struct PlanOut", {"tasks"});
    const Json& tasks = rec.require("tasks");
    if (!tasks.is_array()) doc.fail_at(tasks, "invalid type: " + json_unexpected(tasks) + ", expected a sequence");
    PlanOut out;
    for (const auto& t : tasks) out.tasks.push_back(json_string(doc, t));
    return out;
  }
};

// Passed to complete_json as its last argument and run on the decoded record. An error thrown here
// counts as a failure of the backend that answered, so the next one is asked.
void no_empty_plan(const PlanOut& plan) {
  if (plan.tasks.empty()) fail("plan has no tasks");
}

// One logged call, with its fields in the column order of the query in rows(). A null error or
// count becomes an empty optional. The model is a plain string because a failed attempt stores an
// empty one.
struct Row {
  std::string purpose, backend, model;
  bool ok;
  std::optional<std::string> error;
  std::optional<int64_t> input_tokens, output_tokens;
  int64_t duration_ms;
};

// Gives each test a new directory with an empty store, two scripted backends and a direct
// connection to the database. Tests fill the queues or the log, run the routing or the driver,
// then look at the rows and at which queue was asked.
class LlmRouting : public ::testing::Test {
 protected:
  LlmRouting() : store_(store::Store::open(dir_ / "quillbarrow.db")), file_(qb::testing::open_store_file(dir_ / "quillbarrow.db")) {}

  // Hands out the fixture's own queues, so a test can push replies before a call and count
  // requests after it. A backend not asked for stays unset, which is how a missing API key looks
  // to the routing.
  Llm llm(LlmMode mode, bool local, bool claude) {
    Llm l;
    l.mode = mode;
    if (local) l.local = local_;
    if (claude) l.claude = claude_;
    return l;
  }
  // Writes one row per character, oldest first, where 1 is a success and anything else a failure.
  // The order matters because routing looks at the latest local rows only.
  void seed(Purpose purpose, const std::string& backend, const std::string& oks) {
    for (char c : oks) {
      store::LlmCallRecord r;
      r.purpose = std::string(word(purpose));
      r.backend = backend;
      r.ok = c == '1';
      store_.record_llm_call(r);
    }
  }
  std::vector<Row> rows() {
    // Reads over the second connection, so it sees what the store really wrote to the file.
    // Sorting by id lists the attempts in the order they were logged. The column numbers below
    // must follow the select list.
    return sqlite::query_rows(file_,
                              "SELECT purpose, backend, model, ok, error, input_tokens, output_tokens, duration_ms "
                              "FROM llm_calls ORDER BY id",
                              {}, [](const sqlite::Stmt& q) {
                                return Row{q.text(0),     q.text(1),      q.text(2),      q.int64(3) != 0,
                                           q.opt_text(4), q.opt_int64(5), q.opt_int64(6), q.int64(7)};
                              });
  }
  // Tests that need another purpose change it on their copy.
  LlmRequest plan_request() {
    LlmRequest r;
    r.system = "plan";
    r.user = "goal";
    r.schema = json{{"type", "object"}};
    r.max_tokens = 16000;
    r.purpose = Purpose::plan;
    return r;
  }
  // Members are built in the order declared and destroyed in reverse. The directory must therefore
  // come first, to exist before either connection opens and outlast both, and the store comes
  // before the second connection to its file.
  qb::testing::TempDir dir_;
  store::Store store_;
  sqlite::Db file_;  // a second connection to the store's file
  std::shared_ptr<ReplyQueue> local_ = std::make_shared<ReplyQueue>();
  std::shared_ptr<ReplyQueue> claude_ = std::make_shared<ReplyQueue>();
};

// Joins the backends into text such as "local,claude", so orders and error messages can share one
// expected column.
std::string order_text(const std::vector<Backend>& order) {
  std::string out;
  for (Backend b : order) out += (out.empty() ? "" : ",") + std::string(word(b));
  return out;
}

TEST_F(LlmRouting, ModeAndPurposeTable) {
  const std::string no_backend = "no LLM backend available for {}: set ANTHROPIC_API_KEY or run `qb auth set-key`";
  // The pattern is an ordinary string, not a compile-time constant, so fmt needs the runtime
  // wrapper to accept it.
  auto none = [&](std::string p) { return "error: " + fmt::format(fmt::runtime(no_backend), p); };
  struct Case {
    LlmMode mode;
    bool key;
    Purpose purpose;
    std::string want;
  };
  // The log is empty here, so these are the starting orders. In hybrid mode plan, summarize and
  // test_plan begin locally, while reflect and classify begin with Claude. A visual check never
  // goes to the local model: without a key it is an error, and in local mode it gives the same
  // error with or without a key. In Claude mode the local backend is not used even though it is
  // present.
  const std::vector<Case> cases = {
      {LlmMode::hybrid, true, Purpose::plan, "local,claude"},
      {LlmMode::hybrid, true, Purpose::summarize, "local,claude"},
      {LlmMode::hybrid, true, Purpose::test_plan, "local,claude"},
      {LlmMode::hybrid, true, Purpose::reflect, "claude,local"},
      {LlmMode::hybrid, true, Purpose::classify, "claude,local"},
      {LlmMode::hybrid, true, Purpose::visual_check, "claude"},
      {LlmMode::hybrid, false, Purpose::plan, "local"},
      {LlmMode::hybrid, false, Purpose::reflect, "local"},
      {LlmMode::hybrid, false, Purpose::visual_check, none("visual_check")},
      {LlmMode::claude, false, Purpose::plan, none("plan")},
      {LlmMode::claude, false, Purpose::reflect, none("reflect")},
      {LlmMode::claude, false, Purpose::visual_check, none("visual_check")},
      {LlmMode::claude, true, Purpose::plan, "claude"},
      {LlmMode::claude, true, Purpose::classify, "claude"},
      {LlmMode::local, true, Purpose::plan, "local"},
      {LlmMode::local, true, Purpose::reflect, "local"},
      {LlmMode::local, true, Purpose::summarize, "local"},
      {LlmMode::local, true, Purpose::visual_check, "error: visual_check needs Claude, but llm.mode is \"local\""},
      {LlmMode::local, false, Purpose::visual_check, "error: visual_check needs Claude, but llm.mode is \"local\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(word(c.purpose)) + " key=" + std::to_string(c.key) + " mode=" + std::to_string(int(c.mode)));
    std::string got;
    try {
      // The local backend is present in all cases; only the key decides whether Claude is.
      got = order_text(backend_order(llm(c.mode, true, c.key), store_, c.purpose));
    } catch (const Error& e) {
      got = "error: " + e.chain_text();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LlmRouting, HybridOrderFollowsTheRecentLocalRecord) {
  struct Case {
    std::string name, local, claude_rows;  // local rows oldest first, "1" ok and "0" failed
    std::string want;
  };
  // The two records sit on either side of the limit: 12 of 20 is 60 percent and keeps the local
  // model first, 11 of 20 is 55 percent and does not.
  const std::string twenty_12 = "11111111111100000000";  // 12 of 20
  const std::string twenty_11 = "11111111111000000000";  // 11 of 20
  // Only the last 20 local rows are judged, and fewer than 5 are too few to judge. So four
  // failures change nothing, while 2 of 5 puts Claude first. At 40 rows in total the local model
  // goes first despite a poor record. The window shows in the 25-row case: all rows together give
  // 16 of 25, or 64 percent, but the last 20 give 55. In the 28-row case the old failures would
  // pull 60 percent down to 43.
  const std::vector<Case> cases = {
      {"empty", "", "", "local,claude"},
      {"12 of 20 succeeded", twenty_12, "0", "local,claude"},
      {"11 of 20 with 37 rows", twenty_11, std::string(17, '1'), "claude,local"},
      {"11 of 20 with 40 rows", twenty_11, std::string(20, '1'), "local,claude"},
      {"3 of 5", "11100", "", "local,claude"},
      {"2 of 5 with 23 rows", "11000", std::string(18, '1'), "claude,local"},
      {"4 failures only", "0000", "111", "local,claude"},
      {"old successes fall out of the window", "11111" + twenty_11, "11", "claude,local"},
      {"old failures fall out of the window", "00000000" + twenty_12, "1", "local,claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so rows left from the case before would change both the success
    // rate and the total.
    file_.exec("DELETE FROM llm_calls");
    seed(Purpose::plan, "local", c.local);
    // Claude's rows are newer than the local ones but must not push them out of the window. With
    // 17 successes mixed in, the last 20 rows would hold 17 good ones and the local model would
    // wrongly stay first.
    seed(Purpose::plan, "claude", c.claude_rows);
    EXPECT_EQ(order_text(backend_order(llm(LlmMode::hybrid, true, true), store_, Purpose::plan)), c.want);
  }
}

TEST_F(LlmRouting, OtherPurposesAndCacheRowsDoNotCount) {
  // Eleven of 20 is below the limit and 20 + 17 makes 37 rows, so Claude should lead. Counting
  // either of the two extra groups seeded below would put the local model first.
  seed(Purpose::test_plan, "local", "11111111111000000000");
  seed(Purpose::test_plan, "claude", std::string(17, '1'));
  seed(Purpose::test_plan, "cache", "111");            // would make the total 40
  seed(Purpose::plan, "local", std::string(20, '1'));  // another purpose's good record
  EXPECT_EQ(order_text(backend_order(llm(LlmMode::hybrid, true, true), store_, Purpose::test_plan)), "claude,local");
  // The record is read even when only one backend is available.
  EXPECT_EQ(order_text(backend_order(llm(LlmMode::hybrid, true, false), store_, Purpose::test_plan)), "local");
}

TEST_F(LlmRouting, UnreadableStoreStopsPlanningButNotReflecting) {
  // Makes reading the record fail, which shows who reads it: plan needs it for its order, reflect
  // has a fixed order and never looks.
  file_.exec("DROP TABLE llm_calls");
  auto l = llm(LlmMode::hybrid, true, true);
  EXPECT_NE(error_chain_of([&] { backend_order(l, store_, Purpose::plan); }).find("llm_calls"), std::string::npos);
  EXPECT_EQ(order_text(backend_order(l, store_, Purpose::reflect)), "claude,local");
  // The driver passes the error on before any model is asked.
  local_->push_text(R"({"tasks":["a"]})");
  EXPECT_NE(error_chain_of([&] { complete_json<PlanOut>(l, store_, plan_request()); }).find("llm_calls"), std::string::npos);
  // The queue held a good answer, so zero requests means that the driver stopped before asking,
  // not that the backend failed.
  EXPECT_EQ(local_->requests().size(), 0u);
}

TEST_F(LlmRouting, FromConfigBuildsClientsWithoutCallingOut) {
  LlmConfig config;
  // The mode does not decide which clients are built. The local one exists in Claude mode too;
  // leaving it out is the job of the routing.
  config.mode = LlmMode::claude;
  config.ollama_host = "http://127.0.0.1:9//";
  auto with_key = Llm::from_config(config, "sk-x");
  // Must stop the test on failure, since the lines below dereference both optionals.
  ASSERT_TRUE(with_key.local && with_key.claude);
  EXPECT_EQ(std::get<OllamaClient>(*with_key.local).host, "http://127.0.0.1:9");
  EXPECT_EQ(std::get<OllamaClient>(*with_key.local).model, "qwen3:30b-a3b");
  const auto& claude = std::get<ClaudeClient>(*with_key.claude);
  EXPECT_EQ(claude.model, "claude-sonnet-5-5");
  EXPECT_EQ(claude.fast_model, "claude-haiku-5-5");
  EXPECT_EQ(claude.http.options().total_timeout, std::chrono::seconds(600));
  // Unlike the Ollama client, this one has no separate connect limit, only the total one.
  EXPECT_EQ(claude.http.options().connect_timeout, std::nullopt);
  EXPECT_EQ(with_key.mode, LlmMode::claude);
  // Without a key there is no Claude client at all, and the routing takes that as the backend
  // being unavailable.
  auto without = Llm::from_config(config, std::nullopt);
  EXPECT_TRUE(without.local);
  EXPECT_FALSE(without.claude);
}

TEST_F(LlmRouting, FirstBackendAnswers) {
  ReplyQueue::Entry e;
  e.text = R"({"tasks":["a","b"]})";
  e.model = "qwen3:30b-a3b";
  e.input_tokens = 100;
  local_->push(e);
  // With an empty log the order is local, then Claude. The local answer parses, decodes and passes
  // the check, so the loop ends after one attempt and one row.
  auto done = complete_json<PlanOut>(llm(LlmMode::hybrid, true, true), store_, plan_request(), no_empty_plan);
  EXPECT_EQ(done.output.tasks, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(done.backend, Backend::local);
  EXPECT_EQ(done.model, "qwen3:30b-a3b");
  EXPECT_TRUE(done.failures.empty());
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].purpose, "plan");
  EXPECT_EQ(r[0].backend, "local");
  EXPECT_EQ(r[0].model, "qwen3:30b-a3b");
  EXPECT_TRUE(r[0].ok);
  EXPECT_EQ(r[0].error, std::nullopt);
  EXPECT_EQ(r[0].input_tokens, 100);
  // The entry set no output count, and that has to be stored as null, not as zero.
  EXPECT_EQ(r[0].output_tokens, std::nullopt);
  EXPECT_GE(r[0].duration_ms, 0);
  EXPECT_EQ(claude_->requests().size(), 0u);
}

TEST_F(LlmRouting, FailedAnswersEscalateAndAreLogged) {
  struct Case {
    std::string local_answer, error;
  };
  // A schema mismatch names no position: the answer was parsed before it was read as a record.
  for (const auto& c :
       std::vector<Case>{{"sure, here you go", "model output is not valid JSON: expected value at line 1 column 1"},
                         {R"({"steps":[]})", "output did not match schema: missing field `tasks`"},
                         {R"({"tasks":"one"})",
                          "output did not match schema: invalid type: string \"one\", expected a sequence"},
                         {R"({"tasks":[]})", "plan has no tasks"}}) {
    SCOPED_TRACE(c.local_answer);
    // Keeps the row count at two per case and the local record empty, so the local model is asked
    // first again.
    file_.exec("DELETE FROM llm_calls");
    ReplyQueue::Entry bad;
    bad.text = c.local_answer;
    bad.model = "qwen3:30b-a3b";
    bad.input_tokens = 5;
    local_->push(bad);
    ReplyQueue::Entry good;
    good.text = R"({"tasks":["x"]})";
    good.model = "claude-sonnet-5-5";
    good.input_tokens = 9;
    good.output_tokens = 3;
    // Each round takes exactly one entry from each queue, so nothing is left over for the next.
    claude_->push(good);
    auto done = complete_json<PlanOut>(llm(LlmMode::hybrid, true, true), store_, plan_request(), no_empty_plan);
    EXPECT_EQ(done.backend, Backend::claude);
    EXPECT_EQ(done.model, "claude-sonnet-5-5");
    ASSERT_EQ(done.failures.size(), 1u);
    EXPECT_EQ(done.failures[0].first, Backend::local);
    EXPECT_EQ(done.failures[0].second, c.error);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    // A failed attempt keeps no model and no counts, even when the backend gave them.
    EXPECT_EQ(r[0].backend, "local");
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(r[0].model, "");
    // The log and the returned failure list must carry the same text.
    EXPECT_EQ(r[0].error, done.failures[0].second);
    EXPECT_EQ(r[0].input_tokens, std::nullopt);
    EXPECT_EQ(r[1].backend, "claude");
    EXPECT_TRUE(r[1].ok);
    EXPECT_EQ(r[1].input_tokens, 9);
    EXPECT_EQ(r[1].output_tokens, 3);
  }
}

TEST_F(LlmRouting, AllBackendsFailing) {
  local_->push_error("local broke");
  claude_->push_error("claude broke");
  // The message gives one line per backend in the order tried, and both attempts are logged.
  EXPECT_EQ(error_chain_of([&] { complete_json<PlanOut>(llm(LlmMode::hybrid, true, true), store_, plan_request()); }),
            "all LLM backends failed for plan:\n  local: local broke\n  claude: claude broke");
  EXPECT_EQ(rows().size(), 2u);

  local_->push_error("still broken");
  auto r = plan_request();
  // In local mode even a purpose that prefers Claude has just one backend to try, so there is a
  // single line and a single new row.
  r.purpose = Purpose::reflect;
  EXPECT_EQ(error_chain_of([&] { complete_json<PlanOut>(llm(LlmMode::local, true, true), store_, r); }),
            "all LLM backends failed for reflect:\n  local: still broken");
  EXPECT_EQ(rows().size(), 3u);

  // In hybrid mode without a key Claude is named after the backends tried, with what to do,
  // whichever comes first for the purpose; it leaves no row.
  for (Purpose purpose : {Purpose::plan, Purpose::reflect}) {
    local_->push_error("no Ollama");
    auto request = plan_request();
    request.purpose = purpose;
    EXPECT_EQ(error_chain_of([&] { complete_json<PlanOut>(llm(LlmMode::hybrid, true, false), store_, request); }),
              "all LLM backends failed for " + std::string(word(purpose)) +
                  ":\n  local: no Ollama\n  claude: no API key (set ANTHROPIC_API_KEY or run `qb auth set-key`)");
  }
  // Two more rows, one for each purpose, both from the local attempt.
  EXPECT_EQ(rows().size(), 5u);

  // Routing failures come back unchanged and leave no row.
  EXPECT_EQ(error_chain_of([&] { complete_json<PlanOut>(llm(LlmMode::claude, true, false), store_, plan_request()); }),
            "no LLM backend available for plan: set ANTHROPIC_API_KEY or run `qb auth set-key`");
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(LlmRouting, RefusedLogWriteFailsTheCall) {
  // The trigger makes SQLite refuse inserts into the log while reads still work, so routing
  // succeeds and only the recording of the attempt fails.
  file_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON llm_calls BEGIN SELECT RAISE(ABORT, 'log refused'); END");
  local_->push_text(R"({"tasks":["a"]})");
  // Claude has a good answer waiting, so the zero requests below prove that it was not asked. The
  // local answer was good too, but a call that cannot be logged is not returned.
  claude_->push_text(R"({"tasks":["a"]})");
  EXPECT_NE(error_chain_of([&] { complete_json<PlanOut>(llm(LlmMode::hybrid, true, true), store_, plan_request()); })
                .find("log refused"),
            std::string::npos);
  EXPECT_EQ(claude_->requests().size(), 0u);  // no further backend is tried
}

// The real clients: Ollama not running, Claude answering through the fake server.
TEST_F(LlmRouting, HybridFallsBackToClaudeWhenOllamaIsDown) {
  // Shaped like an answer of Anthropic's Messages API: the content is a list of typed blocks, and
  // the plan is JSON text inside the text block.
  json message = {{"model", "claude-sonnet-5-5"},
                  {"content", {{{"type", "text"}, {"text", R"({"tasks":["write it"]})"}}}},
                  {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", 20}, {"output_tokens", 4}}}};
  qb::testing::FakeLlm fake(json{{"routes", {{"/v1/messages", {qb::testing::reply(200, message)}}}}});
  LlmConfig config;
  const std::string down = qb::testing::closed_port_url();
  config.ollama_host = down;
  Llm l = Llm::from_config(config, "sk-test");
  // Points the finished client at the fake server. This has to happen before the first call, and
  // the client exists only because a key was given above.
  std::get<ClaudeClient>(*l.claude).endpoint = fake.url();

  auto done = complete_json<PlanOut>(l, store_, plan_request(), no_empty_plan);
  EXPECT_EQ(done.output.tasks, std::vector<std::string>{"write it"});
  EXPECT_EQ(done.backend, Backend::claude);
  ASSERT_EQ(done.failures.size(), 1u);
  // Only the start is compared, since the network error that follows depends on the system.
  EXPECT_EQ(done.failures[0].second.rfind("cannot reach Ollama at " + down + " (is it running?): ", 0), 0u);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].backend, "local");
  EXPECT_FALSE(r[0].ok);
  EXPECT_EQ(r[0].error->rfind("cannot reach Ollama at", 0), 0u);
  EXPECT_EQ(r[1].backend, "claude");
  EXPECT_TRUE(r[1].ok);
  EXPECT_EQ(r[1].model, "claude-sonnet-5-5");
  EXPECT_EQ(r[1].input_tokens, 20);
  EXPECT_EQ(r[1].output_tokens, 4);
  // Claude is asked once, with no repeat after the first good answer.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(LlmRouting, ReplyQueueRunsOutLoudly) {
  // An empty queue acts as a failing backend, not as an empty answer. A test that forgets to push
  // a reply therefore sees this text in its error.
  EXPECT_EQ(error_chain_of([&] { complete_json<PlanOut>(llm(LlmMode::local, true, false), store_, plan_request()); }),
            "all LLM backends failed for plan:\n  local: reply queue is empty");
}

}  // namespace
}  // namespace qb::core::llm
