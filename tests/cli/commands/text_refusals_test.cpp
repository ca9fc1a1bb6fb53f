// Texts over their limits are refused at every interface that stores them, with the limit named
// and nothing stored: the command line, the MCP tools, and a model's plan, which the next backend
// replaces.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"
#include "fakes/fake_llm.hpp"

namespace qb::cli::commands {
namespace {

using mcp_testing::run_mcp;
using mcp_testing::tool_answer;
using mcp_testing::tool_request;

// The refusal without the "Error: " prefix, which the command-line check adds itself. At 1001
// characters the title is the shortest one past the limit of 1000.
const std::string kTitleRefusal = "too long: a title of 1001 characters (at most 1000)";

TEST(TextRefusals, TheCommandLineRefusesAndStoresNothing) {
  QbHome home;
  const std::string title(1001, 't');
  // Each row has one text exactly one character past its limit, so a limit raised by one would
  // fail here. In the last row only the --why text is too long: the message counts 20001 without
  // the 9 characters of "Reloading", so the texts of a learning are measured one by one and not as
  // a sum.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"add", title}, kTitleRefusal},
      {{"add", "Fine", "--description", std::string(100001, 'd')},
       "too long: a description of 100001 characters (at most 100000)"},
      {{"learn", "When " + std::string(4001, 'w') + ", do it"}, "too long: a pattern's text of 4001 characters (at most 4000)"},
      {{"memory", "record", std::string(20001, 'm')}, "too long: a learning of 20001 characters (at most 20000)"},
      {{"memory", "record", "--kind", "failed", "--why", std::string(20001, 'y'), "Reloading"},
       "too long: a learning of 20001 characters (at most 20000)"},
  };
  // The refused commands and the later listing of episodes share these options, so both work with
  // the same memory settings. With different ones the empty listing would prove nothing.
  ProcessOptions options;
  options.env["QB_AGENT_MEMORY_GRAPH"] = "off";
  options.env["QB_MEMORY_HOME"] = std::nullopt;
  for (const Case& c : cases) {
    auto r = home.qb(c.args, options);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.args[0];
  }
  // Counted once after the whole loop, so a row left behind by any of the cases shows here.
  // Learnings are not in this query and are checked through their own command below.
  EXPECT_EQ(home.sql("SELECT (SELECT COUNT(*) FROM goals) || ' ' || (SELECT COUNT(*) FROM patterns)"), "0 0\n");
  auto learnings = home.qb({"memory", "episodes"}, options);
  EXPECT_EQ(learnings.out, "0 episode(s)\n") << learnings.err;

  // An attempt's notes on a stored task.
  qb::testing::FakeLlm fake(json{{"routes",
                                  {{"/api/chat",
                                    {chat_reply({{"tasks",
                                                  {{{"key", "a"}, {"title", "A"}, {"description", ""}, {"parent", ""},
                                                    {"depends_on", json::array()},
                                                    {"acceptance_criteria", {"done"}}, {"estimate_minutes", 5}}}}})}}}}});
  // Notes can only be refused for a task that exists, so a fake model plans one first. This comes
  // after the count of goals above, which the new goal would upset.
  home.use_local_model(fake.url());
  auto added = home.qb({"add", "Goal", "--plan"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The task's id is read from the printed plan. The line break after the title keeps the pattern
  // from matching a longer title that starts with A.
  const std::string task = capture(added.out, "\n  ○ (\\w+)  A\n");
  auto done = home.qb({"done", task, "--result", "fail", "--notes", std::string(100001, 'n'), "--no-reflect"});
  EXPECT_EQ(done.err, "Error: too long: notes of 100001 characters (at most 100000)\n");
  // The task itself stays stored; the refusal must only keep the attempt from being recorded.
  EXPECT_EQ(home.sql("SELECT COUNT(*) FROM attempts"), "0\n");
}

TEST(TextRefusals, McpToolsRefuseAndStoreNothing) {
  QbHome home;
  // A goal title of 50 MB, as a runaway agent might send, and each tool's other texts.
  const std::string huge(size_t{50} << 20, 'x');
  // All requests go through one run, and the listing comes last: it shows that the server still
  // answers after a 50 MB argument and that none of the refused goals was kept.
  std::vector<json> answers =
      run_mcp(home, {tool_request(1, "create_goal", {{"title", huge}}),
                     tool_request(2, "create_goal", {{"title", "Fine"}, {"description", std::string(100001, 'd')}}),
                     tool_request(3, "add_pattern", {{"trigger", std::string(4001, 't')}, {"guidance", "g"}}),
                     tool_request(4, "memory_record", {{"text", std::string(20001, 'm')}}),
                     tool_request(5, "list_goals")});
  // Fatal on purpose, since the checks below index the answers up to 4 in the order the requests
  // were sent.
  ASSERT_EQ(answers.size(), 5u);
  // The huge title is 50 × 1048576 = 52428800 characters. A tool's text is the bare message,
  // without the "Error: " that the command line puts in front.
  const std::vector<std::string> errors = {"too long: a title of 52428800 characters (at most 1000)",
                                           "too long: a description of 100001 characters (at most 100000)",
                                           "too long: a pattern's text of 4001 characters (at most 4000)",
                                           "too long: a learning of 20001 characters (at most 20000)"};
  // There are four errors for five answers, so the loop stops before the listing, which must
  // succeed.
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_TRUE(tool_answer(answers[i]).is_error) << i;
    EXPECT_EQ(tool_answer(answers[i]).text, errors[i]);
  }
  EXPECT_EQ(tool_answer(answers[4]).value["goals"], json::array());
  EXPECT_EQ(home.sql("SELECT COUNT(*) FROM patterns"), "0\n");
}

// A plan whose task title runs past the limit is no plan: the next backend plans instead, and
// with none left the refusal is the reason shown.
TEST(TextRefusals, AModelsOverlongPlanIsRefused) {
  // The plan is well formed apart from its title of 5000 characters, so the length alone can be
  // the reason for the refusal.
  json plan = {{"tasks",
                {{{"key", "a"}, {"title", std::string(5000, 'a')}, {"description", ""}, {"parent", ""},
                  {"depends_on", json::array()}, {"acceptance_criteria", {"done"}}, {"estimate_minutes", 5}}}}};
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply(plan)}}}}});
  QbHome home;
  home.use_local_model(fake.url());
  auto r = home.qb({"add", "Goal", "--plan"});
  EXPECT_EQ(r.status, 1);
  // The progress line comes first on the error stream, then one indented line for each backend
  // that failed, with its name and reason. Here the local model is the only one.
  EXPECT_EQ(r.err, "Planning…\nError: all LLM backends failed for plan:\n  local: too long: a title of 5000 "
                   "characters (at most 1000)\n");
  EXPECT_EQ(home.sql("SELECT COUNT(*) FROM tasks"), "0\n");
}

}  // namespace
}  // namespace qb::cli::commands
