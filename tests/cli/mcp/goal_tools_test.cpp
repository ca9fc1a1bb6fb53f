// The goal, task and pattern tools of the built `qb mcp` on a real task store, planning through
// the fake model server.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"
#include "fakes/fake_llm.hpp"

namespace qb::cli::mcp_testing {
namespace {

using qb::cli::commands::chat_reply;

// Builds one task of a plan in the form the model sends it. `deps` and `parent` name the keys of
// other tasks in the same plan, not stored ids; the tests find the stored ids in the answers by
// title. An empty `parent` makes a top-level task.
json goal_tools_planned(const std::string& key, const std::string& title, std::vector<std::string> deps = {},
                        const std::string& parent = "") {
  return {{"key", key},       {"title", title}, {"description", "about " + title},
          {"parent", parent}, {"depends_on", deps},
          {"acceptance_criteria", {title + " works"}}, {"estimate_minutes", 20}};
}

// A well-formed reply to the model call that learns from failed or replaced work. Its list is
// empty, so the model adds no pattern that could show up in later answers.
json goal_tools_no_lessons() { return json{{"patterns", json::array()}}; }

// A data folder in a git repository of its own with a package.json: the server's repo context.
struct GoalToolsHome {
  QbHome home;
  // `home` is a member and so is built before this body runs, which lets the body ask it for its
  // work folder.
  GoalToolsHome() {
    // The folder alone marks the repository; no git command is run on it here.
    std::filesystem::create_directories(home.work() / ".git");
    // An empty object is enough: goals created in this folder are expected to list javascript as
    // their language.
    qb::testing::write_file(home.work() / "package.json", "{}");
  }
};

// Several rows hold more than one fault, and the single error expected tells which argument is
// read first. Moving a check inside a tool can therefore change an answer even when no check is
// lost.
TEST(McpGoalTools, ArgumentsAreCheckedInReadingOrder) {
  GoalToolsHome h;
  // Each row is a tool, its arguments and the exact error text. For example, complete_task with
  // the result "passed" and no task_id must complain of the result, and set_task_status with
  // "Done" and the id "x" must complain of the status before x is looked up. A null is a wrong
  // value, not an absent argument: a null title "must be a string", while a blank one counts as
  // missing.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"create_goal", json::object(), "missing required argument title"},
      {"create_goal", {{"title", "   "}}, "missing required argument title"},
      {"create_goal", {{"title", 5}}, "argument title must be a string"},
      {"create_goal", {{"title", nullptr}}, "argument title must be a string"},
      {"create_goal", {{"title", "t"}, {"description", 1}}, "argument description must be a string"},
      {"plan_goal", {{"goal_id", "g"}, {"replace", "true"}}, "argument replace must be a boolean"},
      {"plan_goal", {{"goal_id", "nosuch"}}, "no goal with id nosuch"},
      {"list_goals", {{"include_done", 1}}, "argument include_done must be a boolean"},
      {"get_next_task", {{"count", 0}}, "count must be a positive integer"},
      {"get_next_task", {{"count", -3}}, "count must be a positive integer"},
      {"get_next_task", {{"count", 2.5}}, "count must be a positive integer"},
      {"get_next_task", {{"count", "2"}}, "count must be a positive integer"},
      {"get_next_task", {{"count", nullptr}}, "count must be a positive integer"},
      {"get_next_task", {{"goal_id", "nosuch"}}, "no goal with id nosuch"},
      {"get_task", {{"task_id", "nosuch"}}, "no task with id nosuch"},
      {"set_task_status", {{"status", "done"}}, "use complete_task to finish a task"},
      {"set_task_status", {{"status", "Done"}, {"task_id", "x"}}, "invalid TaskStatus: Done"},
      {"set_task_status", {{"status", "todo"}}, "missing required argument task_id"},
      {"set_task_status", {{"status", "todo"}, {"task_id", "nosuch"}}, "no task with id nosuch"},
      {"complete_task", {{"result", "passed"}}, "invalid Outcome: passed"},
      {"complete_task", {{"result", "pass"}, {"notes", false}}, "argument notes must be a string"},
      {"complete_task", {{"result", "pass"}, {"task_id", "nosuch"}}, "no task with id nosuch"},
      {"add_pattern", {{"scope", "world"}}, "invalid Scope: world"},
      {"add_pattern", {{"scope", "repo"}, {"trigger", "t"}, {"guidance", "g"}}, "a repo pattern needs a scope value"},
      {"add_pattern", {{"trigger", "t"}}, "missing required argument guidance"},
      {"search_patterns", {{"query", "q"}, {"limit", nullptr}}, "limit must be a positive integer"},
      {"search_patterns", {{"limit", 3}}, "missing required argument query"},
  };
  // The row number serves as the request id, and the answers are matched to the rows by position.
  std::vector<json> requests;
  for (size_t i = 0; i < cases.size(); ++i)
    requests.push_back(tool_request(static_cast<int>(i), std::get<0>(cases[i]), std::get<1>(cases[i])));
  // One server takes all the rows, so a refused call must leave it able to answer the next one,
  // and refusals must neither change the exit status nor write to standard error.
  std::vector<json> answers = run_mcp(h.home, requests);
  // Stops the test on a mismatch, because the loop below indexes the answers by row.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ToolAnswer a = tool_answer(answers[i]);
    EXPECT_TRUE(a.is_error) << std::get<0>(cases[i]) << " " << std::get<1>(cases[i]);
    EXPECT_EQ(a.text, std::get<2>(cases[i])) << std::get<0>(cases[i]) << " " << std::get<1>(cases[i]);
  }
  // Every create_goal failed on an argument read before the goal is stored.
  EXPECT_EQ(h.home.sql("SELECT count(*) FROM goals"), "0\n");
}

// The two failures fall on either side of storing the goal: the type of `plan` is checked before
// it, and the model is asked after it. Storing the goal only once planning had worked would lose
// the second one.
TEST(McpGoalTools, CreateGoalChecksPlanFirstAndKeepsTheGoalWhenPlanningFails) {
  GoalToolsHome h;
  // The task has a key and a title but no description, which is the field the error below names.
  json unreadable = {{"tasks", {{{"key", "a"}, {"title", "A"}}}}};
  // With a single reply, which repeats, asking the model again yields the same unreadable plan, so
  // a retry cannot turn this into a success.
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply(unreadable)}}}}});
  h.home.use_local_model(fake.url());
  // The listing goes last in the same run, so it sees what both create_goal calls left behind.
  std::vector<json> answers = run_mcp(
      h.home, {tool_request(1, "create_goal", {{"title", "Bad flag"}, {"plan", "yes"}}),
               tool_request(2, "create_goal", {{"title", "Unplannable"}, {"description", "d"}, {"plan", true}}),
               tool_request(3, "list_goals")});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(tool_answer(answers[0]).text, "argument plan must be a boolean");
  // The error has a heading and then an indented line for the backend that was tried, with its own
  // reason. The whole text is compared, line break included.
  EXPECT_EQ(tool_answer(answers[1]).text,
            "all LLM backends failed for plan:\n  local: output did not match schema: missing field `description`");
  ToolAnswer listed = tool_answer(answers[2]);
  ASSERT_FALSE(listed.is_error);
  // The bad flag stored nothing; the failed planning kept its goal.
  ASSERT_EQ(listed.value["goals"].size(), 1u);
  for (const json& entry : listed.value["goals"]) {
    EXPECT_EQ(entry["goal"]["status"], "open");
    EXPECT_EQ(entry["tasks"], json::array());
    // The request gave neither a repo nor languages; the server took both from the folder it runs
    // in.
    EXPECT_EQ(entry["goal"]["repo"], "work");
    EXPECT_EQ(entry["goal"]["languages"], json::array({"javascript"}));
  }
  EXPECT_EQ(listed.value["goals"][0]["goal"]["title"], "Unplannable");
  EXPECT_EQ(listed.value["goals"][0]["goal"]["description"], "d");
}

TEST(McpGoalTools, PlanWorkCompleteAndReplan) {
  GoalToolsHome h;
  // The child has to be finished before its parent, and Docs depends on the parent, so the only
  // order of work is Child, Parent, Docs. The checks on the next task below rest on this shape.
  json plan = {{"tasks",
                {goal_tools_planned("p", "Parent"), goal_tools_planned("c", "Child", {}, "p"),
                 goal_tools_planned("d", "Docs", {"p"})}}};
  json replan = {{"tasks", {goal_tools_planned("n", "New docs")}}};
  // Each request takes the next reply and the last one repeats: one model server per plan.
  std::optional<qb::testing::FakeLlm> fake;
  // The first reply answers the planning call in create_goal; the second serves the learning that
  // follows the failed task further down.
  fake.emplace(json{{"routes", {{"/api/chat", {chat_reply(plan), chat_reply(goal_tools_no_lessons())}}}}});
  h.home.use_local_model(fake->url());

  // Create and plan in one call: the goal as stored (still open) merged with the plan.
  ToolAnswer created = call_one(h.home, "create_goal", {{"title", "Write docs"}, {"plan", true}});
  ASSERT_FALSE(created.is_error) << created.text;
  // A reference into `created`, which must stay alive and unchanged while `v` is in use.
  const json& v = created.value;
  EXPECT_EQ(v["backend"], "local");
  EXPECT_EQ(v["model"], "m");
  EXPECT_EQ(v["escalations"], json::array());
  EXPECT_EQ(v["from_goal"], nullptr);
  EXPECT_EQ(v["goal"]["status"], "open");
  ASSERT_EQ(v["tasks"].size(), 3u);
  std::vector<std::string> keys;
  // A json object iterates in key order, so the names come out sorted and the expected list must
  // be alphabetical. Comparing the whole list also catches a member that was added.
  for (const auto& [key, _] : v.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "escalations", "from_goal", "goal", "model", "tasks"}));
  const std::string goal = v["goal"]["id"];
  std::string parent, child, docs;
  // Ids are made when the plan is stored, so the tasks are told apart by title, without relying on
  // their order in the answer.
  for (const json& t : v["tasks"]) {
    if (t["title"] == "Parent") parent = t["id"];
    if (t["title"] == "Child") child = t["id"];
    if (t["title"] == "Docs") docs = t["id"];
  }
  // The store has already moved on to planned, although the answer above shows the goal as open.
  EXPECT_EQ(h.home.sql("SELECT status FROM goals"), "planned\n");

  // Planning again without replace is the planner's refusal.
  EXPECT_EQ(call_one(h.home, "plan_goal", {{"goal_id", goal}}).text,
            "goal " + goal + " already has tasks; use --replace to replan the unfinished ones");

  // Next task; then start it with a context, which replaces the description.
  std::vector<json> answers = run_mcp(
      h.home, {tool_request(1, "get_next_task", {{"count", 100}}),
               tool_request(2, "set_task_status", {{"task_id", child}, {"status", "in_progress"}, {"context", "  half done "}}),
               tool_request(3, "set_task_status", {{"task_id", child}, {"status", "blocked"}}),
               tool_request(4, "set_task_status", {{"task_id", child}, {"status", "in_progress"}, {"context", ""}}),
               tool_request(5, "get_task", {{"task_id", child}}),
               tool_request(6, "complete_task", {{"task_id", child}, {"result", "fail"}, {"notes", "tests red"}}),
               tool_request(7, "complete_task", {{"task_id", parent}, {"result", "pass"}})});
  // Seven requests share one server and build on each other: answer n belongs to request n + 1, so
  // a request added in the middle shifts the indexes below.
  ASSERT_EQ(answers.size(), 7u);
  ToolAnswer next = tool_answer(answers[0]);
  ASSERT_EQ(next.value["tasks"].size(), 1u);  // the parent waits for its child, docs for the parent
  EXPECT_EQ(next.value["tasks"][0]["id"], child);
  EXPECT_EQ(next.value["learnings"], json::array());
  ToolAnswer started = tool_answer(answers[1]);
  // The context is trimmed: "  half done " is stored as "half done".
  EXPECT_EQ(started.value["task"]["description"], "half done");
  EXPECT_EQ(started.value["task"]["status"], "in_progress");
  EXPECT_NE(started.value["task"]["started_at"], nullptr);
  EXPECT_EQ(tool_answer(answers[2]).value["task"]["description"], "half done");  // no context: left as it was
  // Request 4 sent an empty context, which clears the description, unlike leaving the context out.
  // Its effect is read through get_task.
  EXPECT_EQ(tool_answer(answers[4]).value["task"]["description"], "");
  ToolAnswer failed = tool_answer(answers[5]);
  ASSERT_FALSE(failed.is_error) << failed.text;
  EXPECT_EQ(failed.value["task"]["status"], "todo");
  EXPECT_EQ(failed.value["attempt_number"], 1);
  EXPECT_EQ(failed.value["goal_closed"], false);
  EXPECT_EQ(failed.value["parent_closed"], nullptr);
  EXPECT_TRUE(failed.value["learning"]["episode_id"].is_number_integer());
  EXPECT_TRUE(failed.value["learning"]["patterns"].is_array());
  // The child is open again and still holds up the parent, and through it Docs, so one task is
  // ready.
  EXPECT_EQ(failed.value["next"].size(), 1u);
  // The one open subtask is the child that has just failed; a parent cannot be passed over the
  // head of its children.
  EXPECT_EQ(tool_answer(answers[6]).text, "task " + parent + " still has 1 open subtask(s)");

  // Replacing the plan of the unfinished tasks also learns from it.
  fake.emplace(json{{"routes", {{"/api/chat", {chat_reply(replan), chat_reply(goal_tools_no_lessons())}}}}});
  // The earlier model server was destroyed by emplace, so the configuration has to be pointed at
  // the new one before the next call.
  h.home.use_local_model(fake->url());
  ToolAnswer replaced =
      call_one(h.home, "plan_goal", {{"goal_id", goal}, {"replace", true}, {"reason", "docs first"}});
  ASSERT_FALSE(replaced.is_error) << replaced.text;
  EXPECT_TRUE(replaced.value.contains("learning"));
  EXPECT_TRUE(replaced.value["learning"]["episode_id"].is_number_integer());
  // None of the three earlier tasks was finished, so the new plan of one task takes the place of
  // them all.
  ASSERT_EQ(replaced.value["tasks"].size(), 1u);
  const std::string new_docs = replaced.value["tasks"][0]["id"];

  // The last open task passes: the goal closes, nothing is left to do.
  ToolAnswer done = call_one(h.home, "complete_task", {{"task_id", new_docs}, {"result", "pass"}});
  ASSERT_FALSE(done.is_error) << done.text;
  // Closing on this one pass also shows that the replaced tasks no longer count as open.
  EXPECT_EQ(done.value["goal_closed"], true);
  EXPECT_EQ(done.value["next"], json::array());
  // Compares the raw bytes: one line, members in key order, and the same value twice, once as
  // escaped text and once as structuredContent.
  EXPECT_EQ(run_mcp_raw(h.home, tool_request(1, "get_next_task").dump() + "\n"),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"learnings\\\":[],\\\"tasks\\\":[]}\","
            "\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"learnings\":[],\"tasks\":[]}}}\n");
  // Done goals are listed only on request.
  EXPECT_EQ(call_one(h.home, "list_goals").value, json({{"goals", json::array()}}));
  EXPECT_EQ(call_one(h.home, "list_goals", {{"include_done", true}}).value["goals"].size(), 1u);
}

TEST(McpGoalTools, ParentClosesWithItsLastChild) {
  GoalToolsHome h;
  // The parent has a single child and nothing else is in the plan, so one pass is enough to finish
  // everything.
  json plan = {{"tasks", {goal_tools_planned("p", "Parent"), goal_tools_planned("c", "Child", {}, "p")}}};
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {chat_reply(plan), chat_reply(goal_tools_no_lessons())}}}}});
  h.home.use_local_model(fake.url());
  ToolAnswer created = call_one(h.home, "create_goal", {{"title", "Nested"}, {"plan", true}});
  ASSERT_FALSE(created.is_error) << created.text;
  std::string parent, child;
  // Both branches are strings that can be assigned to, so the condition picks which variable gets
  // the id. This works because the plan has just two tasks; any other title would land in `child`.
  for (const json& t : created.value["tasks"]) (t["title"] == "Parent" ? parent : child) = t["id"];
  ToolAnswer done = call_one(h.home, "complete_task", {{"task_id", child}, {"result", "pass"}, {"notes", "ok"}});
  ASSERT_FALSE(done.is_error) << done.text;
  // Holds the id of the parent that was closed, not a flag; the failed attempt in the test above
  // gave null here.
  EXPECT_EQ(done.value["parent_closed"], parent);
  // The closing runs upwards within one call: the child passes, its parent closes, and with no
  // open task left the goal closes too.
  EXPECT_EQ(done.value["goal_closed"], true);
  EXPECT_EQ(done.value["attempt_number"], 1);
}

TEST(McpGoalTools, PatternsAreAddedMergedAndFound) {
  GoalToolsHome h;
  // No scope is given, so the pattern is expected to become a global one.
  const json rule = {{"trigger", "testing the checkout page"}, {"guidance", "wait for the cart to load"}};
  json repo_rule = {{"trigger", "building the docs site"}, {"guidance", "run the link checker"},
                    {"scope", "repo"}, {"scope_value", "elsewhere"}};
  std::vector<json> answers =
      run_mcp(h.home, {tool_request(1, "add_pattern", rule), tool_request(2, "add_pattern", rule),
                       tool_request(3, "add_pattern", repo_rule),
                       tool_request(4, "search_patterns", {{"query", "testing the checkout page"}}),
                       tool_request(5, "search_patterns", {{"query", "testing the checkout page"}, {"limit", 50}})});
  ASSERT_EQ(answers.size(), 5u);
  ToolAnswer added = tool_answer(answers[0]);
  ASSERT_FALSE(added.is_error) << added.text;
  EXPECT_EQ(added.value["change"], "added");
  EXPECT_EQ(added.value["pattern"]["scope"], "global");
  EXPECT_EQ(added.value["pattern"]["origin"], "user");
  ToolAnswer merged = tool_answer(answers[1]);
  EXPECT_EQ(merged.value["change"], "merged");
  // The same trigger and guidance sent again must come back as the first pattern, not as a second
  // copy with an id of its own.
  EXPECT_EQ(merged.value["pattern"]["id"], added.value["pattern"]["id"]);
  EXPECT_EQ(tool_answer(answers[2]).value["change"], "added");
  // Answer 3 used the default limit and answer 4 a limit of 50; both must give the same single
  // hit.
  for (int i : {3, 4}) {
    ToolAnswer found = tool_answer(answers[i]);
    ASSERT_FALSE(found.is_error) << found.text;
    // The repo pattern is for another repository: only the global one fits here.
    ASSERT_EQ(found.value["patterns"].size(), 1u);
    EXPECT_EQ(found.value["patterns"][0]["pattern"]["id"], added.value["pattern"]["id"]);
    // The query repeats the trigger word for word, so the score must be high, but it is a computed
    // number and is not compared for equality.
    EXPECT_GT(found.value["patterns"][0]["similarity"].get<double>(), 0.9);
  }
}

}  // namespace
}  // namespace qb::cli::mcp_testing
