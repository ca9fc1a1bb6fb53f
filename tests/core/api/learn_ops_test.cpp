// plan_goal, complete_task and feedback through call_api: they go through the planner and the
// learning loop (canned model answers), answer in their JSON forms, and fail with a failed
// review's error, keeping what they recorded before it.
#include "core/api/api_fixture.hpp"
#include "core/learn/pattern_upkeep.hpp"

namespace qb::core::api {
namespace {

using learn_test::plan_text;
using learn_test::planned;

class LearnOps : public ApiTest {};

TEST_F(LearnOps, PlanGoalAnswersThePlannersPlan) {
  store::Goal g = store_.add_goal("Launch", "", {});
  EXPECT_EQ(error("plan_goal", {{"goal_id", "   "}}), "missing argument \"goal_id\"");
  EXPECT_EQ(error("plan_goal", {{"goal_id", "nope"}}).rfind("no goal with id", 0), 0u);

  // A subtask under an unknown parent makes the planner's check refuse the first answer; the
  // second backend's plan is stored parents first.
  local_->push_text(plan_text({planned("a"), planned("x", "ghost")}));
  claude_->push(llm::ReplyQueue::Entry{plan_text({planned("a1", "a"), planned("a")}), "big", 1, 2, std::nullopt});
  json answer = call("plan_goal", {{"goal_id", g.id}});
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "from_goal", "model", "patterns_used", "tasks"}));
  EXPECT_EQ(answer["backend"], "claude");
  EXPECT_EQ(answer["model"], "big");
  EXPECT_EQ(answer["from_goal"], nullptr);
  EXPECT_EQ(answer["patterns_used"], json::array());
  ASSERT_EQ(answer["tasks"].size(), 2u);
  EXPECT_EQ(answer["tasks"][0]["title"], "Do a");
  EXPECT_EQ(answer["tasks"][1]["parent_id"], answer["tasks"][0]["id"]);
  auto rows = calls();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].ok);
  EXPECT_TRUE(rows[1].ok);
  EXPECT_EQ(store_.goal(g.id).planned_by, "claude");

  EXPECT_EQ(error("plan_goal", {{"goal_id", g.id}}),
            "goal " + g.id + " already has tasks; use --replace to replan the unfinished ones");
}

TEST_F(LearnOps, PlanGoalRefusesAGoalWithOnlyACancelledTask) {
  store::Goal g = store_.add_goal("Launch", "", {});
  const std::string id = call("add_task", {{"goal_id", g.id}, {"title", "t"}})["task"]["id"];
  call("set_status", {{"status", "cancelled"}, {"task_id", id}});
  EXPECT_EQ(error("plan_goal", {{"goal_id", g.id}}),
            "goal " + g.id + " already has tasks; use --replace to replan the unfinished ones");
  EXPECT_EQ(local_->requests().size(), 0u);
}

TEST_F(LearnOps, CompleteTaskRecordsLearnsAndClosesTheGoal) {
  store::Goal g = store_.add_goal("G", "", {});
  const std::string a = call("add_task", {{"goal_id", g.id}, {"title", "a"}})["task"]["id"];
  const std::string b = call("add_task", {{"goal_id", g.id}, {"title", "b"}})["task"]["id"];

  EXPECT_EQ(error("complete_task", {{"result", "Pass"}, {"task_id", a}}), "invalid Outcome: Pass");
  EXPECT_EQ(error("complete_task", {{"task_id", a}}), "missing argument \"result\"");
  EXPECT_EQ(error("complete_task", {{"result", "pass"}}), "missing argument \"task_id\"");
  EXPECT_TRUE(store_.task_attempts(a).empty());

  // A failure is worth a review: the reflector's new pattern is listed under "learned".
  claude_->push_text(json{{"patterns",
                           {{{"trigger", "the build breaks"},
                             {"guidance", "Run the tests first"},
                             {"scope", "global"},
                             {"scope_value", ""},
                             {"confidence", 0.6}}}}}
                         .dump());
  json failed = call("complete_task", {{"result", "fail"}, {"notes", "broke"}, {"task_id", a}});
  EXPECT_EQ(failed["task"]["status"], "todo");
  EXPECT_EQ(failed["goal_closed"], false);
  ASSERT_EQ(failed["learned"].size(), 1u);
  EXPECT_EQ(failed["learned"][0]["trigger"], "the build breaks");
  EXPECT_EQ(failed["learned"][0]["status"], "pending");
  EXPECT_FALSE(failed.contains("reflect_error"));

  // A pass after a failure is worth a review too; it learns nothing here.
  claude_->push_text(R"({"patterns": []})");
  json passed_a = call("complete_task", {{"result", "pass"}, {"notes", 7}, {"task_id", a}});
  EXPECT_EQ(passed_a["task"]["status"], "done");
  EXPECT_EQ(passed_a["goal_closed"], false);
  EXPECT_EQ(passed_a["learned"], json::array());
  json passed_b = call("complete_task", {{"result", "pass"}, {"task_id", b}});
  EXPECT_EQ(passed_b["goal_closed"], true);
  EXPECT_EQ(store_.goal(g.id).status, store::GoalStatus::done);
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodes WHERE kind = 'task'"), 3);
}

TEST_F(LearnOps, AFailedReviewFailsTheCallAndKeepsWhatWasStored) {
  store::Goal g = store_.add_goal("G", "", {});
  const std::string a = call("add_task", {{"goal_id", g.id}, {"title", "a"}})["task"]["id"];
  claude_->push_error("cannot reach the Claude API");
  local_->push_error("connection refused");
  EXPECT_EQ(error("complete_task", {{"result", "fail"}, {"task_id", a}}),
            "all LLM backends failed for reflect:\n  claude: cannot reach the Claude API\n  local: connection refused");
  // The attempt and its episode stay, waiting for a later review.
  EXPECT_EQ(store_.task_attempts(a).size(), 1u);
  EXPECT_EQ(store_.task(a).status, store::TaskStatus::todo);
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodes WHERE kind = 'task' AND reflected_at IS NULL"), 1);

  claude_->push_error("still down");
  local_->push_error("still down");
  EXPECT_EQ(error("feedback", {{"up", false}, {"notes", "bad"}, {"id", a}}),
            "all LLM backends failed for reflect:\n  claude: still down\n  local: still down");
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodes WHERE kind = 'feedback' AND reflected_at IS NULL"), 1);
}

TEST_F(LearnOps, FeedbackOnTasksAndPlans) {
  store::Goal g = store_.add_goal("Blog", "", {});
  local_->push_text(plan_text({planned("a")}));
  const std::string task = call("plan_goal", {{"goal_id", g.id}})["tasks"][0]["id"];
  const int64_t rows_before = count("SELECT COUNT(*) FROM llm_calls");

  // Thumbs up without notes is not worth a review: the answer holds only the episode id.
  json up = call("feedback", {{"up", true}, {"notes", "   "}, {"id", task}});
  EXPECT_EQ(up.size(), 1u);
  store::WorkEpisode e = store_.episode(up["episode_id"].get<int64_t>());
  EXPECT_EQ(e.summary, "The user rated task \"Do a\" (goal \"Blog\") thumbs up.\n");
  EXPECT_EQ(e.details, json({{"notes", "   "}}));

  // Thumbs down on one of the plan's tasks records no plan call; on the plan it does.
  claude_->push_text(R"({"patterns": []})");
  call("feedback", {{"up", false}, {"id", task}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE error = 'plan rated down by the user'"), 0);
  claude_->push_text(R"({"patterns": []})");
  call("feedback", {{"up", false}, {"id", g.id}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE error = 'plan rated down by the user' AND backend = 'local'"),
            1);
  EXPECT_GT(count("SELECT COUNT(*) FROM llm_calls"), rows_before);
  EXPECT_EQ(error("feedback", {{"up", true}, {"id", "nope"}}).rfind("no goal with id", 0), 0u);
  EXPECT_EQ(error("feedback", {{"up", true}, {"id", " "}}), "missing argument \"id\"");
}

}  // namespace
}  // namespace qb::core::api
