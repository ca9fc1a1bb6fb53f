// The learning loop end to end on a real store with canned model answers: attempts, ratings and
// plan replacements move pattern confidence, become episodes and are reviewed when worth it.
#include <gtest/gtest.h>

#include <functional>

#include "core/learn/learning.hpp"
#include "core/learn/pattern_upkeep.hpp"
#include "core/learn_fixture.hpp"

namespace qb::core::learn_test {
namespace {

TEST(LearnText, TaskEpisodeText) {
  store::Goal goal;
  goal.title = "Ship release";
  store::Task task;
  task.title = "Write docs";
  task.criteria = {store::Criterion{"Docs cover install", std::nullopt}};
  task.estimate_minutes = 30;
  // The notes are trimmed, 3725 seconds round down to 62 minutes, and the median of the unsorted
  // durations is 1800 seconds, or 30 minutes.
  EXPECT_EQ(learn::task_episode_text(goal, task, store::Outcome::pass, 2, "  took a while ", 3725, {1800, 3600, 600}),
            "Goal: Ship release\nTask: Write docs\nAcceptance criterion: Docs cover install\n"
            "Result: pass (attempt 2)\nNotes: took a while\n"
            "Took 62 min (estimate 30 min); similar past tasks took a median of 30 min\n");
  // A blank description still gets its line, while blank notes lose theirs. With no duration the
  // whole Took line goes, even though a similar duration is passed in.
  task.description = " ";
  task.estimate_minutes.reset();
  EXPECT_EQ(learn::task_episode_text(goal, task, store::Outcome::fail, 1, "   ", std::nullopt, {600}),
            "Goal: Ship release\nTask: Write docs\nDescription:  \nAcceptance criterion: Docs cover install\n"
            "Result: fail (attempt 1)\n");
  // Zero seconds is a known duration, unlike nullopt, so the line stays. 59 seconds round down to
  // 0 minutes.
  EXPECT_TRUE(learn::task_episode_text(goal, task, store::Outcome::pass, 1, "", 0, {59})
                  .ends_with("Result: pass (attempt 1)\nTook 0 min; similar past tasks took a median of 0 min\n"));
  // With an even count the upper of the two middle values is taken, 3600, not the average of 2700.
  EXPECT_EQ(learn::median_duration({600, 1800, 3600, 5400}), 3600);
  EXPECT_EQ(learn::median_duration({}), std::nullopt);
}

class Loop : public LearnTest {
 protected:
  // A planned goal with two tasks and one linked pattern.
  void SetUp() override {
    goal_ = store_.add_goal("Ship release", "", {});
    // The trigger repeats the goal's title, and the pattern is stored before planning so that the
    // plan can pick it up.
    pattern_ = learn::add_user_pattern(store_, "Ship release", "Write the changelog first", store::Scope::global, "").pattern.id;
    // Written straight to the database to give a round start value: the tests below expect 0.6
    // after a credit and 0.3 after a penalty.
    file_.execute("UPDATE patterns SET confidence = 0.5 WHERE id = ?1", {pattern_});
    // The canned answer has to be queued before the planner asks for it. Planning is answered by
    // the local backend, which leaves the Claude queue free for reviews.
    local_->push_text(plan_text({planned("docs"), planned("tag")}));
    plan_goal(store_, llm(), goal_.id, false);
    tasks_ = store_.goal_tasks(goal_.id);
    // Without this link an attempt or a rating would have no pattern to credit or penalize, so the
    // setup stops here if it is absent.
    ASSERT_EQ(store_.goal_pattern_ids(goal_.id), std::vector<std::string>{pattern_});
  }
  // Reads the store afresh on each call, so it sees what the last step wrote.
  double confidence() { return store_.get_pattern(pattern_).confidence; }

  store::Goal goal_;
  std::string pattern_;
  std::vector<store::Task> tasks_;
};

TEST_F(Loop, APlainPassIsCreditedAndNeedsNoReview) {
  // Starting the task is what gives the attempt a duration; the failure test below skips this and
  // finds none.
  store_.set_task_status(tasks_[0].id, store::TaskStatus::in_progress);
  learn::LearnReport r = learn::complete_attempt(store_, llm(), tasks_[0].id, store::Outcome::pass, "", true).report;
  EXPECT_EQ(r.confirmed, std::vector<std::string>{pattern_});
  EXPECT_TRUE(r.penalized.empty());
  // A pass adds 0.1 to the starting 0.5, and unlike a thumbs up it also counts as a use.
  EXPECT_NEAR(confidence(), 0.6, 1e-9);
  EXPECT_EQ(store_.get_pattern(pattern_).uses, 1);
  store::WorkEpisode e = store_.episode(r.episode_id);
  EXPECT_EQ(e.kind, store::EpisodeKind::task);
  EXPECT_EQ(e.outcome, store::EpisodeOutcome::pass);
  EXPECT_EQ(e.task_id, tasks_[0].id);
  EXPECT_EQ(e.patterns_used, std::vector<std::string>{pattern_});
  ASSERT_TRUE(e.duration_secs);
  EXPECT_EQ(e.details["attempts"].size(), 1u);
  EXPECT_EQ(e.details["attempts"][0]["outcome"], "pass");
  EXPECT_EQ(e.details["criteria"][0]["text"], "it works");
  EXPECT_EQ(e.details["estimate_minutes"], 30);
  EXPECT_TRUE(e.details["similar_durations_secs"].is_array());
  // The vector row shares its rowid with the episode's id, which is how the two are matched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM episode_vec WHERE rowid = " + std::to_string(r.episode_id)), 1);
  EXPECT_TRUE(e.reflected_at);  // not worth a review: stamped at once
  EXPECT_TRUE(r.learned.empty());
  // Review was switched on for this attempt, so the empty request list shows that the pass itself
  // was judged not worth one.
  EXPECT_EQ(claude_->requests().size(), 0u);

  // The next pass of a task with the same title finds this one's duration.
  store::Goal other = store_.add_goal("Another goal", "", {});
  local_->push_text(plan_text({planned("docs")}));
  plan_goal(store_, llm(), other.id, false);
  store::Task twin = store_.goal_tasks(other.id)[0];
  store_.set_task_status(twin.id, store::TaskStatus::in_progress);
  learn::LearnReport second = learn::complete_attempt(store_, llm(), twin.id, store::Outcome::pass, "", false).report;
  // The list holds the first task's duration alone: the match is by title across goals, and the
  // attempt being recorded is not among its own similar ones.
  EXPECT_EQ(store_.episode(second.episode_id).details["similar_durations_secs"], json::array({*e.duration_secs}));
}

TEST_F(Loop, AFailureIsReviewedAndTheReviewLearns) {
  // The review goes to Claude, so its answer is queued there; the one pattern in it is what the
  // report should list as learned.
  claude_->push_text(json{{"patterns",
                           {{{"trigger", "pushing a release tag"},
                             {"guidance", "Fetch tags before pushing"},
                             {"scope", "global"},
                             {"scope_value", ""},
                             {"confidence", 0.6}}}}}
                         .dump());
  learn::LearnReport r =
      learn::complete_attempt(store_, llm(), tasks_[1].id, store::Outcome::fail, "tag push was refused", true).report;
  EXPECT_EQ(r.penalized, std::vector<std::string>{pattern_});
  // A failure takes 0.2 off, twice what a pass adds: 0.5 becomes 0.3.
  EXPECT_NEAR(confidence(), 0.3, 1e-9);
  store::WorkEpisode e = store_.episode(r.episode_id);
  EXPECT_EQ(e.outcome, store::EpisodeOutcome::fail);
  EXPECT_FALSE(e.duration_secs);
  EXPECT_NE(e.summary.find("\nNotes: tag push was refused\n"), std::string::npos);
  ASSERT_EQ(r.learned.size(), 1u);
  EXPECT_EQ(r.learned[0].kind, learn::MergeOutcome::Kind::added);
  EXPECT_EQ(r.learned[0].pattern.trigger, "pushing a release tag");
  EXPECT_FALSE(r.reflect_error);
  EXPECT_TRUE(store_.episode(r.episode_id).reflected_at);
}

TEST_F(Loop, AFailedReviewIsReportedNotThrown) {
  // Both backends must fail for the review to fail. Claude is tried first and local second, and
  // the joined message lists them in that order.
  claude_->push_error("cannot reach the Claude API");
  local_->push_error("connection refused");
  learn::LearnReport r = learn::complete_attempt(store_, llm(), tasks_[1].id, store::Outcome::fail, "", true).report;
  ASSERT_TRUE(r.reflect_error);
  EXPECT_EQ(*r.reflect_error,
            "all LLM backends failed for reflect:\n  claude: cannot reach the Claude API\n  local: connection refused");
  // The attempt and its episode survive the failed review. With no reflected_at stamp the episode
  // still counts as waiting.
  EXPECT_FALSE(store_.episode(r.episode_id).reflected_at);
  EXPECT_EQ(store_.task_attempts(tasks_[1].id).size(), 1u);

  // Review switched off: the episode waits, nothing is asked.
  learn::LearnReport quiet = learn::complete_attempt(store_, llm(), tasks_[1].id, store::Outcome::fail, "", false).report;
  EXPECT_FALSE(quiet.reflect_error);
  EXPECT_FALSE(store_.episode(quiet.episode_id).reflected_at);
  // One episode waits because its review failed, the other because review was off.
  EXPECT_EQ(store_.unreflected_episodes().size(), 2u);
}

TEST_F(Loop, AFailureAtTheEpisodeTakesTheWholeStepBack) {
  // Every learning step writes its episode last; a failure there (the process killed between
  // the writes, say) must leave none of the step's other writes behind.
  file_.exec("CREATE TRIGGER killed BEFORE INSERT ON episodes BEGIN SELECT RAISE(ABORT, 'killed'); END");
  const double confidence_before = confidence();
  const size_t calls_before = calls().size();
  // The cases run one after another on the same store with no reset between them, so each relies
  // on the one before having left nothing behind.
  const struct {
    const char* name;
    std::function<void()> step;
  } cases[] = {
      {"attempt", [&] { learn::record_attempt(store_, tasks_[0].id, store::Outcome::pass, "notes"); }},
      {"task rating", [&] { learn::record_feedback(store_, llm(), tasks_[0].id, false, "", false); }},
      {"plan rating", [&] { learn::record_feedback(store_, llm(), goal_.id, false, "", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_chain_of(c.step), "killed");
    // A transaction left open would carry the half-done writes into the next case.
    EXPECT_FALSE(store_.in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 0);
    EXPECT_EQ(store_.task(tasks_[0].id).status, store::TaskStatus::todo);
    EXPECT_EQ(confidence(), confidence_before);
    EXPECT_EQ(store_.get_pattern(pattern_).uses, 0);
    // Rating a plan down also logs a failed call, and that row must be rolled back with the rest.
    EXPECT_EQ(calls().size(), calls_before);
    // Counts cannot be negative, so a sum of 0 means both tables are empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM episodes") + count("SELECT COUNT(*) FROM episode_vec"), 0);
  }
  // A replacement keeps its new plan (the model's answer is not asked twice), but its learning
  // step goes whole or not at all.
  local_->push_text(plan_text({planned("notes")}));
  EXPECT_EQ(error_chain_of([&] { learn::replace_plan_feedback(store_, llm(), goal_.id, "", false); }), "killed");
  EXPECT_EQ(confidence(), confidence_before);
  EXPECT_EQ(calls().size(), calls_before + 1);  // the planner's own call
  // A completed replacement ends with a logged row saying the plan was replaced by the user. Here
  // that row was rolled back, so the last one is the planner's own call, without an error.
  EXPECT_EQ(calls().back().error, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodes"), 0);

  file_.exec("DROP TRIGGER killed");
  // Read again because the replacement swapped the unfinished tasks, so the ids saved during setup
  // no longer describe the plan.
  const store::Task task = store_.goal_tasks(goal_.id).at(0);
  learn::LearnedAttempt learned = learn::record_attempt(store_, task.id, store::Outcome::fail, "notes");
  EXPECT_EQ(learned.recorded.attempts, 1);
  EXPECT_EQ(store_.episode(learned.report.episode_id).task_id, task.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM episode_vec"), 1);
  // A single penalty of 0.2 from the old value: had a killed step leaked its change, the
  // difference would not match.
  EXPECT_NEAR(confidence(), confidence_before - 0.2, 1e-9);
}

TEST_F(Loop, RatingsOfTasksAndPlans) {
  learn::LearnReport up = learn::record_feedback(store_, llm(), tasks_[0].id, true, "  clear steps  ", false);
  EXPECT_NEAR(confidence(), 0.6, 1e-9);
  // A rating moves confidence by the same 0.1 as a pass but is not a use of the pattern.
  EXPECT_EQ(store_.get_pattern(pattern_).uses, 0);
  store::WorkEpisode e = store_.episode(up.episode_id);
  // The comment is trimmed for the summary, while the details keep it exactly as typed.
  EXPECT_EQ(e.summary, "The user rated task \"Do docs\" (goal \"Ship release\") thumbs up.\nUser's comment: clear steps\n");
  EXPECT_EQ(e.details, json({{"notes", "  clear steps  "}}));
  EXPECT_EQ(e.outcome, store::EpisodeOutcome::up);
  EXPECT_EQ(e.task_id, tasks_[0].id);

  const size_t before = calls().size();
  learn::LearnReport down = learn::record_feedback(store_, llm(), goal_.id, false, "", false);
  EXPECT_EQ(down.penalized, std::vector<std::string>{pattern_});
  // The credit above and this penalty add up: 0.5 + 0.1 - 0.2 = 0.4.
  EXPECT_NEAR(confidence(), 0.4, 1e-9);
  e = store_.episode(down.episode_id);
  EXPECT_EQ(e.summary, "The user rated the plan for goal \"Ship release\" thumbs down.\n");
  EXPECT_FALSE(e.task_id);
  auto rows = calls();
  // The thumbs down is logged as one more row, a failed call charged to local, the backend that
  // made the plan.
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows.back().backend, "local");
  EXPECT_EQ(rows.back().error, "plan rated down by the user");
  EXPECT_FALSE(rows.back().ok);

  learn::record_feedback(store_, llm(), tasks_[0].id, false, "", false);  // a task rating logs no plan call
  EXPECT_EQ(calls().size(), before + 1);
  // An id that matches neither a task nor a goal ends in the goal lookup's error.
  EXPECT_TRUE(error_chain_of([&] { learn::record_feedback(store_, llm(), "nothing", true, "", false); })
                  .starts_with("no goal with id"));
}

TEST_F(Loop, ReplacingAPlan) {
  // Recorded through the store, not the learning step, so no confidence moves and no episode is
  // written. It finishes the docs task, which is why Do tag alone is listed as replaced below.
  store_.record_attempt(tasks_[0].id, store::Outcome::pass, "");
  local_->push_text(plan_text({planned("notes"), planned("announce")}));
  auto [plan, report] = learn::replace_plan_feedback(store_, llm(), goal_.id, " too coarse ", false);
  EXPECT_EQ(plan.tasks.size(), 2u);
  EXPECT_EQ(report.penalized, std::vector<std::string>{pattern_});
  store::WorkEpisode e = store_.episode(report.episode_id);
  EXPECT_EQ(e.kind, store::EpisodeKind::replan);
  EXPECT_EQ(e.outcome, store::EpisodeOutcome::corrected);
  EXPECT_EQ(e.summary,
            "The user replaced the plan for goal \"Ship release\".\nUser's reason: too coarse\n"
            "Replaced tasks:\n- Do tag\nNew tasks:\n- Do notes\n- Do announce\n");
  EXPECT_EQ(e.details, json({{"reason", " too coarse "},
                             {"replaced", {"Do tag"}},
                             {"new", {"Do notes", "Do announce"}},
                             {"old_planned_by", "local"}}));
  // Logged after the planner's call for the new plan, so it is the last row.
  EXPECT_EQ(calls().back().error, "plan replaced by the user");
  EXPECT_FALSE(e.reflected_at);  // a correction is worth a review; review was off

  // A replacement whose planner fails changes nothing of the learning side.
  const double c = confidence();
  const int64_t episodes = count("SELECT COUNT(*) FROM episodes");
  // Both backends are made to fail, so the planner has no fallback left and the call throws before
  // any learning is written.
  local_->push_error("down");
  claude_->push_error("down");
  EXPECT_TRUE(error_chain_of([&] { learn::replace_plan_feedback(store_, llm(), goal_.id, "", false); })
                  .starts_with("all LLM backends failed for plan"));
  EXPECT_EQ(confidence(), c);
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodes"), episodes);
  // The finished docs task and the two from the earlier replacement: the failed one removed none
  // of them.
  EXPECT_EQ(store_.goal_tasks(goal_.id).size(), 3u);
}

}  // namespace
}  // namespace qb::core::learn_test
