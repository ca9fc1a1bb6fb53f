// Answer clean-up and decoding, and the texts of purposes and backends.
#include <gtest/gtest.h>

#include "core/llm/pattern_context.hpp"
#include "core/llm/records.hpp"
#include "core/llm/reply.hpp"
#include "platform/json/json.hpp"

namespace qb::core::llm {
namespace {

using nlohmann::json;

// Checks word and from_word against one table, so the two directions cannot drift apart. The
// purpose texts also end up in the call log and in error messages.
TEST(LlmRecords, PurposeAndBackendTextsRoundTrip) {
  const std::vector<std::pair<Purpose, std::string>> purposes = {
      {Purpose::plan, "plan"},           {Purpose::reflect, "reflect"},     {Purpose::classify, "classify"},
      {Purpose::summarize, "summarize"}, {Purpose::test_plan, "test_plan"}, {Purpose::visual_check, "visual_check"}};
  for (const auto& [p, text] : purposes) {
    EXPECT_EQ(word(p), text);
    EXPECT_EQ(from_word<Purpose>(text), p);
  }
  const std::vector<std::pair<Backend, std::string>> backends = {
      {Backend::local, "local"}, {Backend::claude, "claude"}, {Backend::cache, "cache"}};
  for (const auto& [b, text] : backends) {
    EXPECT_EQ(word(b), text);
    EXPECT_EQ(from_word<Backend>(text), b);
  }
  // Matching is case-sensitive and knows no aliases: the local backend is "local", not the name of
  // the server behind it. Unknown text gives no value instead of throwing.
  EXPECT_EQ(from_word<Purpose>("Plan"), std::nullopt);
  EXPECT_EQ(from_word<Backend>("ollama"), std::nullopt);
}

TEST(ParseReply, AcceptedAnswers) {
  const json a1 = {{"a", 1}};
  // Clean-up drops all text up to the last closing think marker, then outer white space, then one
  // fence pair. In the two-block case the stray "x" goes too, because it stands before the last
  // marker. A closing marker without an opening one cuts just the same. What remains may be any
  // JSON value, not only an object; its shape is checked later by decode_output.
  const std::vector<std::pair<std::string, json>> cases = {
      {"{\"a\":1}", a1},
      {"<think>hmm {\"a\":0}</think>\n{\"a\":1}", a1},
      {"<think>one</think> x <think>two</think>{\"a\":1}", a1},
      {"```json\n{\"a\":1}\n```", a1},
      {"```\n{\"a\":1}\n```", a1},
      {"\n\n   ```json\n{\"a\":1}\n```  \n\n", a1},
      {"  \n```\n  {\"a\":1}  \n```\n", a1},
      {"\u00a0\u2003{\"a\":1}\u3000", a1},  // Unicode white space around
      {"</think>```json{\"a\":1}```", a1},
      {"[1,2]", json::array({1, 2})},
      {"\"text\"", "text"},
      {"42", 42},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_reply(text), want);
  }
}

TEST(ParseReply, RefusedAnswersCarryThePrefix) {
  // In each case the text left after clean-up is not exactly one JSON value. The first, for
  // example, is cut down to b"} by the marker inside its string, and two values in a row fail like
  // trailing prose does.
  const std::vector<std::string> cases = {
      "{\"note\":\"a </think> b\"}",      // the marker inside a string still cuts there
      "<think>never closed {\"a\":1}",    // reasoning not closed: read whole
      "```json\n{\"a\":1}",               // no closing fence: the opening one stays
      "```JSON\n{\"a\":1}\n```",          // only lower-case json is taken away
      "```python\n{\"a\":1}\n```",
      "Here it is:\n```json\n{\"a\":1}\n```",
      "",
      "   \n ",
      "{\"a\":1}{\"b\":2}",
      "{\"a\":1",
      "{\"a\":1} trailing prose",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      parse_reply(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.message()).rfind("model output is not valid JSON: ", 0), 0u) << e.message();
      // The prefix alone is not enough; a reason has to follow it.
      EXPECT_GT(e.message().size(), std::string("model output is not valid JSON: ").size());
      // The reason is part of the message itself, not a cause chained below it.
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

// A record with its own strict reader, as the planner's answer records have.
struct PlanLike {
  std::vector<std::string> tasks;
  // The struct name and field list given to JsonRecord turn up in its errors, as in "expected
  // struct PlanLike with 1 element", so the texts expected below depend on them.
  static PlanLike from_json(const JsonDocument& doc, const Json& value) {
    JsonRecord rec(doc, value, "struct PlanLike", {"tasks"});
    const Json& tasks = rec.require("tasks");
    // Must come before the loop: nlohmann lets a plain value be iterated as if it held itself, so
    // a lone string would otherwise pass as a list of one task.
    if (!tasks.is_array()) doc.fail_at(tasks, "invalid type: " + json_unexpected(tasks) + ", expected a sequence");
    PlanLike out;
    for (const auto& t : tasks) out.tasks.push_back(json_string(doc, t));
    return out;
  }
};

// A record read through nlohmann's own conversion.
struct Verdict {
  bool pass = false;
};
// Found through its argument's namespace, so it has to stay beside Verdict. A missing or mistyped
// member makes nlohmann throw, and decode_output is expected to turn that into an Error.
void from_json(const json& j, Verdict& v) { j.at("pass").get_to(v.pass); }

TEST(DecodeOutput, ReadsRecordsAndPrefixesMismatches) {
  EXPECT_EQ(decode_output<PlanLike>(json{{"tasks", {"a", "b"}}}).tasks, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(decode_output<Verdict>(json{{"pass", true}}).pass);

  // The whole text: the reader's message with no line or column, since the value was never text.
  const std::vector<std::pair<json, std::string>> bad_plans = {
      {json{{"tasks", "one string"}}, "invalid type: string \"one string\", expected a sequence"},
      {json::object(), "missing field `tasks`"},
      {json{{"tasks", {1}}}, "invalid type: integer `1`, expected a string"},
      {json::array(), "invalid length 0, expected struct PlanLike with 1 element"},
      {json::array({json::array(), 2}), "invalid length 2, expected fewer elements in array"},
      {json(true), "invalid type: boolean `true`, expected struct PlanLike"},
  };
  for (const auto& [value, why] : bad_plans) {
    SCOPED_TRACE(value.dump());
    try {
      decode_output<PlanLike>(value);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "output did not match schema: " + why);
      EXPECT_TRUE(e.causes().empty());
    }
  }
  EXPECT_THROW(decode_output<Verdict>(json{{"pass", "yes"}}), Error);
}

TEST(PatternContext, FromGoal) {
  store::Goal goal;
  goal.title = "Add login";
  goal.description = "with OAuth";
  goal.languages = {"rust", "ts"};
  goal.repo = "web";
  auto ctx = PatternContext::for_goal(goal);
  EXPECT_EQ(ctx.text, "Add login\nwith OAuth");
  EXPECT_EQ(ctx.languages, goal.languages);
  EXPECT_EQ(ctx.repo, "web");
  // The line break between title and description stays even when nothing follows it, and a goal
  // without a repo gives a context without one.
  goal.description = "";
  goal.repo.reset();
  ctx = PatternContext::for_goal(goal);
  EXPECT_EQ(ctx.text, "Add login\n");
  EXPECT_EQ(ctx.repo, std::nullopt);
}

}  // namespace
}  // namespace qb::core::llm
