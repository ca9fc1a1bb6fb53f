// Antigravity step logs read as Claude Code lines, and finding a session's transcript by its id.
#include "memory/transcript/antigravity.hpp"

#include <gtest/gtest.h>

#include "memory/memory_test_support.hpp"
#include "memory/transcript/locate.hpp"
#include "memory/transcript/research.hpp"

namespace qb::memory::test {
namespace {
namespace fs = std::filesystem;
using namespace transcript;

// dump() without an indent escapes line breaks inside strings, so a step with multi-line content
// still takes one line of the log.
std::string agy_step(const Json& step) { return step.dump() + "\n"; }

// The format is decided from the first line that isn't blank; what follows it is not weighed.
TEST(AntigravityTranscript, RecognisedByItsFirstNonBlankLine) {
  const std::string step = R"({"step_index":3,"type":"OTHER"})";
  // Three blank lines come before the step here: an empty one, one with a space and one with only
  // a carriage return. The step is still found.
  EXPECT_TRUE(is_antigravity_transcript("\n \n\r\n" + step));
  // Six blank lines are too many: the search for a first line gives up before it reaches the step.
  EXPECT_FALSE(is_antigravity_transcript("\n\n\n\n\n\n" + step));
  // A known step type is enough; step_index may be absent.
  EXPECT_TRUE(is_antigravity_transcript(R"({"type":"GENERIC"})"));
  // A Claude line or broken JSON in first place settles the answer as no, even though a real step
  // follows.
  EXPECT_FALSE(is_antigravity_transcript(R"({"type":"user","message":{}})" "\n" + step));
  EXPECT_FALSE(is_antigravity_transcript("not json\n" + step));
  // Text that isn't a step log must come back unchanged, so a caller can pass either format
  // through the same call.
  std::string claude = R"({"type":"user","message":{"content":"hi"}})";
  EXPECT_EQ(antigravity_transcript_as_claude(claude), claude);
}

// Feeds one log with the step kinds and odd cases below and compares the whole output as text, so
// key order and line breaks count too.
TEST(AntigravityTranscript, StepsBecomeClaudeLines) {
  std::string log;
  // Only the text between the request tags survives, trimmed; the metadata after them is dropped.
  log += agy_step({{"step_index", 1}, {"type", "USER_INPUT"}, {"created_at", "2025-05-01T10:00:00Z"},
                   {"content", "<USER_REQUEST>\n  What is new in libfoo?\n</USER_REQUEST><ADDITIONAL_METADATA>x"}});
  // Blank content and no tool calls leave nothing to say, so this step yields no output line.
  log += agy_step({{"step_index", 2}, {"type", "PLANNER_RESPONSE"}, {"content", "  \n"}});  // nothing at all
  // Call ids are built from the step index and the position in tool_calls: agy_7_0 and agy_7_1.
  // Argument strings arrive with a second layer of JSON quotes, which is removed, and tool and
  // argument names are mapped, as run_command with CommandLine becomes Bash with command. The text
  // keeps its outer spaces, unlike a user request.
  log += agy_step({{"step_index", 7},
                   {"type", "PLANNER_RESPONSE"},
                   {"created_at", "t7"},
                   {"content", " Looking. "},
                   {"tool_calls",
                    {{{"name", "run_command"}, {"args", {{"CommandLine", "\"curl https://libfoo.test/news\""}}}},
                     {{"name", "read_file"}, {"args", {{"Path", "\"/src/a.txt\""}}}}}}});
  // Results carry no call id, so they are handed to the waiting calls in order: this one goes to
  // agy_7_0, and its exit code 1 sets is_error.
  log += agy_step({{"step_index", 8}, {"type", "GENERIC"}, {"content", "out\nCommand exited with code 1.\n"}});
  // The second result of the same step index goes to the next waiting call, agy_7_1; exit code 0
  // is no error.
  log += agy_step({{"step_index", 8}, {"type", "GENERIC"}, {"content", "Command exited with code 0"}});
  // Both calls of step 7 are answered by now, so the id is made from the result's own step:
  // agy_res_9. The exit line is the eleventh line of the content here, and the result is not
  // marked as an error.
  log += agy_step({{"step_index", 9}, {"type", "GENERIC"},
                   {"content", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nCommand exited with code 2"}});
  // A line that isn't JSON is dropped and conversion goes on with the next.
  log += "garbage\n";
  // An unknown tool keeps its name and arguments. A name that isn't a string becomes empty and
  // absent arguments become null, yet the call still takes its position, agy_10_3. A subagent call
  // without a type gets a null subagent_type.
  log += agy_step({{"step_index", 10}, {"type", "PLANNER_RESPONSE"},
                   {"tool_calls", {{{"name", "search_web"}, {"args", {{"query", "libfoo"}}}},
                                   {{"name", "invoke_subagent"}, {"args", {{"Prompt", "p"}}}},
                                   {{"name", "custom"}, {"args", {{"a", 1}}}},
                                   {{"name", 5}}}}});
  // Without request tags the whole content, trimmed, is the request.
  log += agy_step({{"step_index", 11}, {"type", "USER_INPUT"}, {"content", "  plain request  "}});
  // A step without created_at gets an empty timestamp. The lines are joined by line breaks, with
  // none after the last.
  EXPECT_EQ(antigravity_transcript_as_claude(log),
            R"({"type":"user","timestamp":"2025-05-01T10:00:00Z","message":{"content":"What is new in libfoo?"}})" "\n"
            R"({"type":"assistant","timestamp":"t7","message":{"content":[{"text":" Looking. ","type":"text"},)"
            R"({"id":"agy_7_0","input":{"command":"curl https://libfoo.test/news"},"name":"Bash","type":"tool_use"},)"
            R"({"id":"agy_7_1","input":{"file_path":"/src/a.txt"},"name":"Read","type":"tool_use"}]}})" "\n"
            R"({"type":"user","timestamp":"","message":{"content":[{"content":"out\nCommand exited with code 1.\n",)"
            R"("is_error":true,"tool_use_id":"agy_7_0","type":"tool_result"}]}})" "\n"
            R"({"type":"user","timestamp":"","message":{"content":[{"content":"Command exited with code 0",)"
            R"("is_error":false,"tool_use_id":"agy_7_1","type":"tool_result"}]}})" "\n"
            R"({"type":"user","timestamp":"","message":{"content":[{"content":"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nCommand exited with code 2",)"
            R"("is_error":false,"tool_use_id":"agy_res_9","type":"tool_result"}]}})" "\n"
            R"({"type":"assistant","timestamp":"","message":{"content":[)"
            R"({"id":"agy_10_0","input":{"query":"libfoo"},"name":"WebSearch","type":"tool_use"},)"
            R"({"id":"agy_10_1","input":{"prompt":"p","subagent_type":null},"name":"Agent","type":"tool_use"},)"
            R"({"id":"agy_10_2","input":{"a":1},"name":"custom","type":"tool_use"},)"
            R"({"id":"agy_10_3","input":null,"name":"","type":"tool_use"}]}})" "\n"
            R"({"type":"user","timestamp":"","message":{"content":"plain request"}})");
}

// Runs the converted log through the Claude transcript reader, which shows that the two fit
// together: search_web has to arrive as WebSearch to count as a lookup.
TEST(AntigravityTranscript, ResearchFromAStepLog) {
  std::string log;
  log += agy_step({{"step_index", 1}, {"type", "USER_INPUT"}, {"created_at", "2025-05-01T10:00:00Z"},
                   {"content", "<USER_REQUEST>What is new in libfoo?</USER_REQUEST>"}});
  log += agy_step({{"step_index", 2}, {"type", "PLANNER_RESPONSE"}, {"created_at", "2025-05-01T10:00:03Z"},
                   {"tool_calls", {{{"name", "search_web"}, {"args", {{"query", "libfoo news"}}}}}}});
  log += agy_step({{"step_index", 3}, {"type", "GENERIC"}, {"content", "results"}});
  // The answer must stay at 80 characters or more, or the research reader drops the turn. The full
  // stop after the link is cut from the source.
  log += agy_step({{"step_index", 4}, {"type", "PLANNER_RESPONSE"},
                   {"content", "libfoo 5.0 came out in April with a new plugin API and faster startup; see https://libfoo.test/5."}});
  auto records = transcript::research_from_transcript(antigravity_transcript_as_claude(log), "conv", std::nullopt);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].question, "What is new in libfoo?");
  EXPECT_EQ(records[0].queries, (std::vector<std::string>{"libfoo news"}));
  EXPECT_EQ(records[0].sources, (std::vector<std::string>{"https://libfoo.test/5"}));
  // The time is that of the search step, three seconds after the prompt; the answer step has none.
  EXPECT_EQ(records[0].fetched_at, "2025-05-01T10:00:03Z");
}

TEST(AntigravityTranscript, LastUserInputAndUnquoting) {
  qb::testing::TempDir dir;
  // Three user inputs, at steps 1, 4 and 6. The last one must win although another step and a
  // broken line follow it.
  std::string log = agy_step({{"step_index", 1}, {"type", "USER_INPUT"}, {"content", "one"}}) +
                    agy_step({{"step_index", 4}, {"type", "USER_INPUT"}, {"content", "<USER_REQUEST> two"}}) +
                    agy_step({{"step_index", 6}, {"type", "USER_INPUT"}, {"content", "three<ADDITIONAL_METADATA>m"}}) +
                    agy_step({{"step_index", 7}, {"type", "GENERIC"}, {"content", "x"}}) + "{broken\n";
  qb::testing::write_file(dir / "t.jsonl", log);
  // The step number comes back with the cleaned text: everything from the metadata tag on is cut,
  // even without request tags.
  EXPECT_EQ(last_user_input_step(dir / "t.jsonl"), std::make_pair(uint64_t{6}, std::string("three")));
  // A file that doesn't exist and a path that isn't given both mean no step, not an error.
  EXPECT_EQ(last_user_input_step(dir / "none.jsonl"), std::nullopt);
  EXPECT_EQ(last_user_input_step(std::nullopt), std::nullopt);
  // An opening tag without its closing tag is still removed, and the rest is trimmed.
  EXPECT_EQ(user_request_text("<USER_REQUEST> two"), "two");
  // A string that is itself a complete JSON string is decoded once: the characters "a\"b" become
  // a"b.
  EXPECT_EQ(unquote_json_value("\"a\\\"b\""), Json("a\"b"));
  // With no closing quote it isn't valid JSON, so the text is kept as it is, quote included.
  EXPECT_EQ(unquote_json_value("\"a"), Json("\"a"));
  EXPECT_EQ(unquote_json_value("\"\""), Json(""));
  // Values that aren't strings pass through unchanged.
  EXPECT_EQ(unquote_json_value(5), Json(5));
}

// An id is looked for as a file name in each project folder under projects, then as a folder name
// under Antigravity's brain folder, where the file name is fixed.
TEST(FindSessionTranscript, ClaudeProjectsThenAntigravity) {
  qb::testing::TempDir dir;
  fs::create_directories(dir / "claude" / "projects" / "-work-app");
  qb::testing::write_file(dir / "claude" / "projects" / "-work-app" / "abc.jsonl", "{}");
  fs::path brain = dir / "home" / ".gemini" / "antigravity" / "brain" / "conv" / ".system_generated" / "logs";
  fs::create_directories(brain);
  qb::testing::write_file(brain / "transcript.jsonl", "{}");
  qb::testing::write_file(dir / "claude" / "secret.jsonl", "{}");
  // HOME is redirected as well, so the Antigravity lookup reads the temporary folder instead of
  // the home of whoever runs the tests.
  EnvGuard env{{{"CLAUDE_CONFIG_DIR", (dir / "claude").string()}, {"HOME", (dir / "home").string()}}};
  EXPECT_EQ(find_session_transcript("abc"), dir / "claude" / "projects" / "-work-app" / "abc.jsonl");
  EXPECT_EQ(find_session_transcript("conv"), brain / "transcript.jsonl");
  EXPECT_EQ(find_session_transcript("missing"), std::nullopt);
  // Ids that could name another folder find nothing.
  for (std::string_view id : {"../secret", "..", "a/b", ""}) EXPECT_EQ(find_session_transcript(id), std::nullopt) << id;
  // With CLAUDE_CONFIG_DIR unset, the search falls back to .claude under HOME, which still points
  // into the temporary folder from the first guard.
  EnvGuard no_config{{{"CLAUDE_CONFIG_DIR", std::nullopt}}};
  fs::create_directories(dir / "home" / ".claude" / "projects" / "p");
  qb::testing::write_file(dir / "home" / ".claude" / "projects" / "p" / "def.jsonl", "{}");
  EXPECT_EQ(find_session_transcript("def"), dir / "home" / ".claude" / "projects" / "p" / "def.jsonl");
}

}  // namespace
}  // namespace qb::memory::test
