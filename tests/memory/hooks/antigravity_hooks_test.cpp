// Antigravity's hook payloads and replies: the converted tool calls, the reply table, the context
// reply, the turn marker and the pending hint.
#include <gtest/gtest.h>

#include <filesystem>

#include "memory/hooks/antigravity.hpp"
#include "memory/hooks/hooks_test_support.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::hooks {
namespace {

namespace fs = std::filesystem;
using qb::testing::write_file;

// Feeds parsed JSON straight into the converters and compares whole JSON values, so an extra key
// fails as surely as a wrong one. Tool calls go in as toolCall objects and come out in the
// tool_name and tool_input shape; replies go the other way, from hookSpecificOutput to a decision
// object. The last two tests share a fixture whose home lies in a temporary folder, because the
// turn marker and the hint are kept between calls. In those tests the order of the calls decides
// the results.
TEST(AntigravityPayload, DetectionInputAndFolder) {
  EXPECT_TRUE(is_antigravity_payload(Json::parse(R"({"conversationId":1})")));
  EXPECT_TRUE(is_antigravity_payload(Json::parse(R"({"hookEventName":null})")));
  EXPECT_FALSE(is_antigravity_payload(Json::parse(R"({"hook_event_name":"x","session_id":"s"})")));
  EXPECT_FALSE(is_antigravity_payload(Json()));

  ledger::HookInput in = read_antigravity_input(Json::parse(
      R"({"session_id":"s2","transcript_path":"/t","workspacePaths":["file:///home/a%20b"],"lastUserInput":"<USER_REQUEST>fix it</USER_REQUEST>"})"));
  EXPECT_EQ(in.session_id, "s2");
  EXPECT_EQ(in.transcript_path, "/t");
  EXPECT_EQ(in.cwd, "/home/a%20b");
  EXPECT_FALSE(in.source);
  // An empty cwd counts as absent and gives way to the workspace path, a filled one wins over it,
  // and a path that isn't a string gives nothing.
  EXPECT_EQ(antigravity_cwd(Json::parse(R"({"cwd":"","workspacePaths":["/w"]})")), "/w");
  EXPECT_EQ(antigravity_cwd(Json::parse(R"({"cwd":"/c","workspacePaths":["/w"]})")), "/c");
  EXPECT_EQ(antigravity_cwd(Json::parse(R"({"workspacePaths":[3]})")), std::nullopt);
}

TEST(AntigravityPayload, ToolCallsConvert) {
  // Pins the variable, so a mode set in the shell that runs the tests can't reach the expected
  // values. The payload's own permission_mode still wins in the first call.
  qb::memory::test::EnvGuard env({{"QB_PERMISSION_MODE", std::optional<std::string>("default")}});
  auto cmd = antigravity_tool_call(Json::parse(
      R"({"conversationId":"c","cwd":"/w","permission_mode":"bypassPermissions","toolCall":{"name":"run_command","args":{"CommandLine":"npm test"},"id":"t1"}})"));
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->is_command);
  EXPECT_EQ(cmd->call, Json::parse(R"({"session_id":"c","cwd":"/w","tool_use_id":"t1","tool_name":"Bash",
      "tool_input":{"command":"npm test"},"permission_mode":"bypassPermissions"})"));
  // A query of the wrong type becomes an empty string instead of failing the conversion. The
  // missing ids are filled in too: empty session_id and cwd, and "agy_call" as the tool_use_id.
  auto web = antigravity_tool_call(Json::parse(R"({"toolCall":{"name":"search_web","args":{"query":7}}})"));
  EXPECT_EQ(web->call, Json::parse(R"({"session_id":"","cwd":"","tool_use_id":"agy_call","tool_name":"WebSearch",
      "tool_input":{"query":""},"permission_mode":"default"})"));
  EXPECT_FALSE(web->is_command);
  auto agent = antigravity_tool_call(Json::parse(R"({"toolCall":{"name":"invoke_subagent","args":{"Prompt":"p"}}})"));
  EXPECT_EQ(agent->call["tool_input"], Json::parse(R"({"prompt":"p","subagent_type":""})"));
  // A tool name with no counterpart here passes through, with its args unchanged as the
  // tool_input.
  auto other = antigravity_tool_call(Json::parse(R"({"toolCall":{"name":"view_file","args":{"a":1}}})"));
  EXPECT_EQ(other->call["tool_name"], "view_file");
  EXPECT_EQ(other->call["tool_input"], Json::parse(R"({"a":1})"));
  EXPECT_EQ(antigravity_tool_call(Json::parse(R"({"toolCall":{"args":{}}})")), std::nullopt);
  {
    // Replaces the outer value for this block. The payload names no mode, so the variable supplies
    // it; it has no args either, and still converts.
    qb::memory::test::EnvGuard bypass({{"QB_PERMISSION_MODE", std::optional<std::string>("bypassPermissions")}});
    EXPECT_EQ(antigravity_tool_call(Json::parse(R"({"toolCall":{"name":"x"}})"))->call["permission_mode"],
              "bypassPermissions");
  }
}

TEST(AntigravityReplies, ReplyTableAndContextReply) {
  struct Case {
    const char* answer;
    bool is_command;
    const char* reply;
  };
  // The list type is spelled out because nested braces alone can't be deduced in a range-for. An
  // updated command is passed on just when is_command is true: the same answer gives an overwrite
  // in one row and a bare allow in the next. "ask" turns into allow, with the added context as its
  // reason.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"known"}})", false,
            R"({"decision":"deny","reason":"known"})"},
           {R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", false, R"({"decision":"deny","reason":""})"},
           {R"({"hookSpecificOutput":{"updatedInput":{"command":"new"}}})", true,
            R"({"decision":"allow","overwrite":{"CommandLine":"new"}})"},
           {R"({"hookSpecificOutput":{"updatedInput":{"command":"new"}}})", false, R"({"decision":"allow"})"},
           {R"({"hookSpecificOutput":{"permissionDecision":"ask","additionalContext":"see"}})", false,
            R"({"decision":"allow","reason":"see"})"},
           {R"({})", true, R"({"decision":"allow"})"}})
    EXPECT_EQ(antigravity_reply(Json::parse(c.answer), c.is_command), Json::parse(c.reply)) << c.answer;

  // Parts are trimmed, blank ones dropped and the rest joined by an empty line; when nothing is
  // left there is no reply at all.
  EXPECT_EQ(antigravity_context_reply({"  a  ", ""}), R"({"injectSteps":[{"systemMessage":{"systemMessage":"a"}}]})");
  EXPECT_EQ(antigravity_context_reply({"a", "b"}), R"({"injectSteps":[{"systemMessage":{"systemMessage":"a\n\nb"}}]})");
  EXPECT_EQ(antigravity_context_reply({" ", ""}), std::nullopt);
}

class AntigravityStateTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  settings::MemoryConfig config_ = test::config_in(dir_.path());
};

TEST_F(AntigravityStateTest, TurnMarkerByStepOrInvocation) {
  const fs::path log = dir_ / "steps.jsonl";
  write_file(log, Json({{"step_index", 3}, {"type", "USER_INPUT"}, {"content", "do it"}}).dump() + "\n");
  ledger::HookInput in;
  in.session_id = "c/1.x";
  in.transcript_path = log.string();
  EXPECT_TRUE(antigravity_new_turn(config_, in, Json::object()));
  EXPECT_FALSE(antigravity_new_turn(config_, in, Json::object()));
  // The slash and the dot of "c/1.x" both become dashes, so a session id can't add a folder level
  // to the marker's path.
  EXPECT_TRUE(fs::exists(config_.home / "cache/agy-turn/c-1-x.txt"));
  // Keeps the old step and appends one with a higher index. That later user input is what makes
  // the next call a new turn.
  write_file(log, qb::testing::read_file(log) +
                      Json({{"step_index", 9}, {"type", "USER_INPUT"}, {"content", "again"}}).dump() + "\n");
  EXPECT_TRUE(antigravity_new_turn(config_, in, Json::object()));

  // With no transcript the marker comes from the payload's step count and the prompt: 4 and "p"
  // give "init:4:p". Only the call with invocationNum 1 reports a new turn here; a 2 or a missing
  // number doesn't.
  ledger::HookInput bare;
  bare.session_id = "c2";
  bare.prompt = "p";
  EXPECT_TRUE(antigravity_new_turn(config_, bare, Json::parse(R"({"invocationNum":1,"initialNumSteps":4})")));
  EXPECT_FALSE(antigravity_new_turn(config_, bare, Json::parse(R"({"invocationNum":2,"initialNumSteps":4})")));
  EXPECT_FALSE(antigravity_new_turn(config_, bare, Json::parse(R"({"initialNumSteps":4})")));
  EXPECT_EQ(qb::testing::read_file(config_.home / "cache/agy-turn/c2.txt"), "init:4:p");
  EXPECT_FALSE(antigravity_new_turn(config_, ledger::HookInput{}, Json::object()));
}

TEST_F(AntigravityStateTest, HintIsTakenOnce) {
  // A blank hint leaves nothing to take. Otherwise the later save replaces the earlier one, the
  // text is trimmed, and taking it uses it up.
  save_antigravity_hint(config_, "s", "  ");
  EXPECT_EQ(take_antigravity_hint(config_, "s"), std::nullopt);
  save_antigravity_hint(config_, "s", "first");
  save_antigravity_hint(config_, "s", " second\n");
  EXPECT_EQ(take_antigravity_hint(config_, "s"), "second");
  EXPECT_EQ(take_antigravity_hint(config_, "s"), std::nullopt);
  save_antigravity_hint(config_, "", "x");
  EXPECT_EQ(take_antigravity_hint(config_, ""), std::nullopt);
}

}  // namespace
}  // namespace qb::memory::hooks
