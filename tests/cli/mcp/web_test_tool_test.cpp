// run_web_test of the built `qb mcp`: the target refusals before anything starts, and a saved
// .side file run on real chromium and chromedriver against loopback pages, one test failing and
// one passing that completes its task.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"
#include "core/webtest/chrome.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/loopback_pages.hpp"

namespace qb::cli::mcp_testing {
namespace {

using qb::cli::commands::chat_reply;

// Drives the web test tool over the program's standard input and output, first with arguments it
// must refuse, then with this recorded file. The file holds one test that passes and one whose
// text check cannot match, and their order here fixes the order of the runs checked later. The
// browser test prepares a home, a page server, a scripted language model and a planned task, then
// sends its requests in one session and reads the answers and the stored rows.
const char* kToolSide = R"({"id":"p","version":"2.0","name":"site","url":"http://unused.invalid","tests":[
 {"id":"t1","name":"good","commands":[
  {"id":"c1","command":"open","target":"/compat.html","targets":[],"value":""},
  {"id":"c2","command":"assertTitle","target":"Compat page","targets":[],"value":""}]},
 {"id":"t2","name":"bad","commands":[
  {"id":"c3","command":"open","target":"/compat.html","targets":[],"value":""},
  {"id":"c4","command":"verifyText","target":"#head","targets":[],"value":"Nope"}]}],
 "suites":[],"urls":[],"plugins":[]})";

TEST(McpWebTestTool, TargetRulesAndMissingUrlFailBeforeAnythingStarts) {
  QbHome home;
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(), "a URL is required unless --side is given"},
      {{{"shared_browser", true}, {"target", "headless"}},
       "--shared-browser means --target microbrowser; it can't go with --target headless"},
      {{{"mobile", "yes"}}, "argument mobile must be a boolean"},
      {{{"url", 5}}, "argument url must be a string"},
  };
  // Requests go out in table order with ids 0 to 3, and the device request follows as id 9, so
  // answers[i] belongs to cases[i] and the last answer is the device one.
  std::vector<json> requests;
  for (size_t i = 0; i < cases.size(); ++i) requests.push_back(tool_request(int(i), "run_web_test", cases[i].args));
  requests.push_back(tool_request(9, "run_web_test", {{"device", "Pixel"}}));
  auto answers = run_mcp(home, requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ToolAnswer a = tool_answer(answers[i]);
    EXPECT_TRUE(a.is_error) << cases[i].args.dump();
    EXPECT_EQ(a.text, cases[i].error) << cases[i].args.dump();
  }
  ToolAnswer device = tool_answer(answers.back());
  EXPECT_TRUE(device.is_error);
  // Only the option's name is looked for here, so the rest of this message may be reworded without
  // breaking the test.
  EXPECT_NE(device.text.find("--device"), std::string::npos) << device.text;
}

TEST(McpWebTestTool, SideFileRunsOnChromiumAndCompletesTheTask) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  QbHome home;
  qb::testing::LoopbackPages pages(qb::testing::source_dir() / "tests" / "data" / "side_compat");
  ASSERT_TRUE(pages.serving());
  const std::filesystem::path side = home.work() / "site.side";
  qb::testing::write_file(side, kToolSide);
  json plan = {{"tasks",
                {{{"key", "a"}, {"title", "Page shows its title"}, {"description", "d"}, {"parent", ""},
                  {"depends_on", json::array()}, {"acceptance_criteria", {"title shows"}}, {"estimate_minutes", 5}}}}};
  // Two replies are listed for the chat route: the plan that gives the goal its one task, and an
  // empty pattern list.
  qb::testing::FakeLlm fake(
      json{{"routes", {{"/api/chat", {chat_reply(plan), chat_reply(json{{"patterns", json::array()}})}}}}});
  home.use_local_model(fake.url());
  // The file is read back and rewritten with the new table at its end, which keeps the settings
  // already in it. A table header placed earlier would take over the keys that follow it.
  qb::testing::write_file(home.path() / "config.toml", qb::testing::read_file(home.path() / "config.toml") +
                                                           "[test]\ntimeout_secs = 2\n");

  // Planning creates the task whose id the second and third requests need, so this has to finish
  // before the session's input is built.
  ToolAnswer created = call_one(home, "create_goal", {{"title", "Site works"}, {"plan", true}});
  ASSERT_FALSE(created.is_error) << created.text;
  const std::string task = created.value["tasks"][0]["id"];

  qb::testing::ProcessOptions options;
  options.timeout_seconds = 240;
  // One request per line, all in the same session. The task is read last, so that its status shows
  // the effect of the passing run before it.
  options.stdin_text =
      tool_request(1, "run_web_test", {{"url", pages.base()}, {"side_path", side.string()}, {"test_name", 5}, {"visual", false}})
          .dump() + "\n" +
      tool_request(2, "run_web_test",
                   {{"url", pages.base()}, {"side_path", side.string()}, {"test_name", "good"}, {"task_id", task},
                    {"visual", false}})
          .dump() + "\n" +
      tool_request(3, "get_task", {{"task_id", task}}).dump() + "\n";
  auto r = home.qb({"mcp"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = mcp_output_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;

  // A test name that is not text runs every test in the file: one passes, one fails.
  ToolAnswer both = tool_answer(json::parse(lines[0]));
  ASSERT_FALSE(both.is_error) << both.text;
  EXPECT_EQ(both.value["passed"], false);
  ASSERT_EQ(both.value["runs"].size(), 2u);
  const json& good = both.value["runs"][0];
  std::vector<std::string> keys;
  for (const auto& [key, _] : good.items()) keys.push_back(key);
  // The key list is compared whole, so a key added to or dropped from a run fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"learning", "patterns_used", "run", "test_written_by", "visual_skipped"}));
  EXPECT_EQ(good["run"]["name"], "good");
  EXPECT_EQ(good["run"]["status"], "pass");
  EXPECT_EQ(good["run"]["side_path"], side.string());
  EXPECT_EQ(good["test_written_by"], nullptr);
  EXPECT_EQ(good["patterns_used"], json::array());
  EXPECT_EQ(both.value["runs"][1]["run"]["status"], "fail");

  // One passing test with a task: passed, and the task is done.
  ToolAnswer one = tool_answer(json::parse(lines[1]));
  ASSERT_FALSE(one.is_error) << one.text;
  EXPECT_EQ(one.value["passed"], true);
  ASSERT_EQ(one.value["runs"].size(), 1u);
  EXPECT_EQ(one.value["runs"][0]["run"]["task_id"], task);
  EXPECT_EQ(tool_answer(json::parse(lines[2])).value["task"]["status"], "done");
  // The runs are stored where the command line sees them.
  EXPECT_EQ(home.sql("SELECT status FROM test_runs ORDER BY status"), "fail\npass\npass\n");
}

}  // namespace
}  // namespace qb::cli::mcp_testing
