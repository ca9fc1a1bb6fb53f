// The planner end to end against a real store and canned model answers: the request it sends,
// what it stores, the call log, fall-back between backends, replace mode and template reuse.
#include <gtest/gtest.h>

#include "core/learn/pattern_upkeep.hpp"
#include "core/learn/plan.hpp"
#include "core/learn/planner.hpp"
#include "core/learn_fixture.hpp"
#include "fakes/fake_llm.hpp"

namespace qb::core::learn_test {
namespace {

// Runs plan_goal against a real store, with answers queued in advance on a local and a Claude
// backend. A test queues an answer, plans a goal, then compares the request sent, the result
// returned, the stored tasks and the rows of the call log. Queued answers are used up in order, so
// each push must come before the plan_goal call that needs it. Later tests plan the same goal
// twice to cover refusal, replacement and rollback, and the last one swaps the queue for a
// loopback server.
class Planner : public LearnTest {};

TEST_F(Planner, PlansAGoalFromTheModel) {
  store::Goal goal = store_.add_goal("Launch the blog", "static site with RSS", {});
  // b1 is listed before its parent: it must be stored after it.
  local_->push(llm::ReplyQueue::Entry{plan_text({planned("b1", "b"), planned("a"), planned("b", "", {"a"}, {}),
                                             planned("c", "", {"b"}, {"  feed validates  ", " ", "page loads"}, 0)}),
                                  "small-model", 120, 45, std::nullopt});
  // Task b is given no criteria and the plan is still accepted; b has a subtask, unlike the lone
  // task that is turned down in the fall-back test.
  PlanResult r = plan_goal(store_, llm(), goal.id, false);

  // The request: fixed prompt, the goal's text, the schema and the output limit.
  ASSERT_EQ(local_->requests().size(), 1u);
  const llm::LlmRequest req = local_->requests()[0];
  EXPECT_EQ(req.purpose, llm::Purpose::plan);
  EXPECT_EQ(req.system, planner_prompt());
  // Pins the prompt's length in bytes, so an edit to the prompt that changes its length has to
  // update this number too.
  EXPECT_EQ(planner_prompt().size(), 1103u);
  // The Details line is there because the goal has a description; goals without one send just the
  // Goal line, as the replace test shows.
  EXPECT_EQ(req.user, "Goal: Launch the blog\nDetails: static site with RSS\n");
  EXPECT_EQ(req.schema, learn::plan_schema());
  EXPECT_EQ(req.max_tokens, 16000u);
  EXPECT_TRUE(req.images.empty());

  EXPECT_EQ(r.backend, llm::Backend::local);
  EXPECT_EQ(r.model, "small-model");
  EXPECT_TRUE(r.escalations.empty());
  EXPECT_FALSE(r.from_goal);

  // Stored parents first, then subtasks; criteria trimmed, blanks dropped; dependencies by id.
  std::vector<store::Task> tasks = store_.goal_tasks(goal.id);
  ASSERT_EQ(tasks.size(), 4u);
  // The model's order b1, a, b, c becomes a, b, b1, c: the subtask follows its parent, and the
  // others keep their order.
  EXPECT_EQ(tasks[0].title, "Do a");
  EXPECT_EQ(tasks[1].title, "Do b");
  EXPECT_EQ(tasks[2].title, "Do b1");
  EXPECT_EQ(tasks[3].title, "Do c");
  EXPECT_EQ(tasks[2].parent_id, tasks[1].id);
  EXPECT_EQ(tasks[1].depends_on, std::vector<std::string>{tasks[0].id});
  EXPECT_EQ(tasks[3].depends_on, std::vector<std::string>{tasks[1].id});
  // Three criteria went in; the one holding a single space is dropped and the first loses its
  // outer spaces.
  ASSERT_EQ(tasks[3].criteria.size(), 2u);
  EXPECT_EQ(tasks[3].criteria[0].text, "feed validates");
  // An estimate of 0 from the model means no estimate, so it is stored as null rather than as zero
  // minutes.
  EXPECT_EQ(tasks[3].estimate_minutes, std::nullopt);
  EXPECT_EQ(tasks[0].estimate_minutes, 30);
  ASSERT_EQ(r.tasks.size(), 4u);
  EXPECT_EQ(r.tasks[0].id, tasks[0].id);

  store::Goal after = store_.goal(goal.id);
  EXPECT_EQ(after.status, store::GoalStatus::planned);
  EXPECT_EQ(after.planned_by, "local");
  auto rows = calls();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].purpose, "plan");
  EXPECT_EQ(rows[0].backend, "local");
  EXPECT_EQ(rows[0].model, "small-model");
  EXPECT_TRUE(rows[0].ok);
  // The token count given with the queued answer must reach the log row unchanged.
  EXPECT_EQ(count("SELECT input_tokens FROM llm_calls"), 120);
}

TEST_F(Planner, FailedTriesAreLoggedAndTheNextBackendIsAsked) {
  store::Goal goal = store_.add_goal("Write docs", "", {});
  local_->push_text(plan_text({planned("a", "", {}, {"  "})}));  // no usable criterion
  claude_->push(llm::ReplyQueue::Entry{plan_text({planned("a")}), "big-model", std::nullopt, std::nullopt, std::nullopt});
  // The local answer is well-formed JSON and fails only when the plan's content is checked. That
  // counts as a failed try like any other, so the next backend gets the same question.
  PlanResult r = plan_goal(store_, llm(), goal.id, false);
  EXPECT_EQ(r.backend, llm::Backend::claude);
  ASSERT_EQ(r.escalations.size(), 1u);
  EXPECT_EQ(r.escalations[0].first, llm::Backend::local);
  EXPECT_EQ(r.escalations[0].second, "task a has no acceptance criteria");
  auto rows = calls();
  // One plan_goal call leaves a row per try, in the order tried, and the failed row carries the
  // same text as the escalation.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].ok);
  EXPECT_EQ(rows[0].model, "");
  EXPECT_EQ(rows[0].error, "task a has no acceptance criteria");
  EXPECT_TRUE(rows[1].ok);
  EXPECT_EQ(store_.goal(goal.id).planned_by, "claude");
}

TEST_F(Planner, AllBackendsFailingStoresNothing) {
  store::Goal goal = store_.add_goal("Write docs", "", {});
  // Valid JSON of the wrong shape: the missing field is named in the error, which shows the answer
  // was parsed first.
  local_->push_text(R"({"steps": []})");
  std::string err = error_chain_of([&] { plan_goal(store_, llm(true, false), goal.id, false); });
  // Without a key the Claude backend is named too, with what to do about it.
  EXPECT_EQ(err,
            "all LLM backends failed for plan:\n  local: output did not match schema: missing field `tasks`\n"
            "  claude: no API key (set ANTHROPIC_API_KEY or run `qb auth set-key`)");
  EXPECT_TRUE(store_.goal_tasks(goal.id).empty());
  EXPECT_EQ(store_.goal(goal.id).planned_by, std::nullopt);
  // Two backends are named in the error but just one row is logged, since a backend without a key
  // is never called.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_FALSE(calls()[0].ok);
}

TEST_F(Planner, RefusesAGoalWithTasksUnlessReplacing) {
  store::Goal goal = store_.add_goal("Write docs", "", {});
  local_->push_text(plan_text({planned("a")}));
  plan_goal(store_, llm(), goal.id, false);
  EXPECT_EQ(error_chain_of([&] { plan_goal(store_, llm(), goal.id, false); }),
            "goal " + goal.id + " already has tasks; use --replace to replan the unfinished ones");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(error_chain_of([&] { plan_goal(store_, llm(), "nope", false); }).rfind("no goal with id", 0), 0u);
}

TEST_F(Planner, ReplaceKeepsDoneWorkAndListsIt) {
  store::Goal goal = store_.add_goal("Write docs", "", {});
  local_->push_text(plan_text({planned("a"), planned("b"), planned("c"), planned("d")}));
  plan_goal(store_, llm(), goal.id, false);
  auto tasks = store_.goal_tasks(goal.id);
  // Now a is done, b is cancelled, and c and d are unfinished; only the last two may be replaced.
  store_.record_attempt(tasks[0].id, store::Outcome::pass, "");
  store_.set_task_status(tasks[1].id, store::TaskStatus::cancelled);

  local_->push_text(plan_text({planned("x")}));
  PlanResult r = plan_goal(store_, llm(), goal.id, true);
  // Cancelled b is not listed as completed, although its row is kept.
  EXPECT_EQ(local_->requests().back().user, "Goal: Write docs\n\nAlready completed:\n- Do a\n");
  auto after = store_.goal_tasks(goal.id);
  // Four tasks less c and d, plus the new x, makes three.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].title, "Do a");
  EXPECT_EQ(after[1].title, "Do b");
  EXPECT_EQ(after[1].status, store::TaskStatus::cancelled);
  EXPECT_EQ(after[2].title, "Do x");
  // The result lists just the newly planned tasks, not the ones that were kept.
  ASSERT_EQ(r.tasks.size(), 1u);
}

TEST_F(Planner, FailedReplanLosesNoTask) {
  store::Goal goal = store_.add_goal("Write docs", "", {});
  local_->push_text(plan_text({planned("a"), planned("b")}));
  plan_goal(store_, llm(), goal.id, false);
  // The two backends fail in different ways, one with no answer and one with an answer that is not
  // JSON; neither may cost the goal its tasks.
  local_->push_error("cannot reach the model");
  claude_->push_text("not json at all");
  std::string err = error_chain_of([&] { plan_goal(store_, llm(), goal.id, true); });
  // Only the start is compared, which leaves the wording of the JSON error free.
  EXPECT_TRUE(err.starts_with("all LLM backends failed for plan:\n  local: cannot reach the model\n  claude: "))
      << err;
  EXPECT_EQ(store_.goal_tasks(goal.id).size(), 2u);
}

// Deleting the unfinished tasks and storing the new plan are one change: when storing fails,
// the old tasks are still there.
TEST_F(Planner, ReplanThatCannotBeStoredLosesNoTask) {
  store::Goal goal = store_.add_goal("Write docs", "", {});
  local_->push_text(plan_text({planned("a"), planned("b")}));
  plan_goal(store_, llm(), goal.id, false);
  // RAISE(ABORT) undoes the failing insert but leaves the transaction open, so bringing back the
  // deleted tasks depends on the planner rolling back.
  file_.exec("CREATE TRIGGER no_new_tasks BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  local_->push_text(plan_text({planned("x")}));
  EXPECT_EQ(error_chain_of([&] { plan_goal(store_, llm(), goal.id, true); }), "disk full");
  file_.exec("DROP TRIGGER no_new_tasks");
  auto tasks = store_.goal_tasks(goal.id);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].title, "Do a");
  // A transaction left open here would swallow the store's later writes.
  EXPECT_FALSE(store_.in_transaction());
}

TEST_F(Planner, GivesFittingPatternsToTheModelAndLinksThem) {
  store::Goal goal = store_.add_goal("Ship release notes", "", {});
  // The trigger is the goal's own text, so it is as near as a pattern can be.
  learn::MergeOutcome fits = learn::add_user_pattern(store_, "Ship release notes", "Check the changelog first", store::Scope::global, "");
  // Its trigger is almost the goal's text, so closeness alone would let it in; its scope, a repo
  // the goal does not belong to, keeps it out.
  learn::MergeOutcome other_repo = learn::add_user_pattern(store_, "Ship release notes now", "Tag it", store::Scope::repo, "elsewhere");
  ASSERT_EQ(fits.kind, learn::MergeOutcome::Kind::added);
  store_.link_goal_patterns(goal.id, {other_repo.pattern.id});  // replaced by the plan's own list

  local_->push_text(plan_text({planned("a")}));
  PlanResult r = plan_goal(store_, llm(), goal.id, false);
  // A pattern is written as "When", its trigger, a colon and its advice, and the other repo's
  // pattern must not appear.
  EXPECT_EQ(local_->requests()[0].user,
            "Goal: Ship release notes\n\nLearned patterns:\n- When Ship release notes: Check the changelog first\n");
  EXPECT_EQ(r.patterns_used, std::vector<std::string>{fits.pattern.id});
  EXPECT_EQ(store_.goal_pattern_ids(goal.id), std::vector<std::string>{fits.pattern.id});
}

TEST_F(Planner, ReusesTheTemplateOfAFinishedGoalWithoutAModelCall) {
  store::Goal first = store_.add_goal("Add dark mode to the blog", "", {});
  local_->push_text(plan_text({{{"key", "a"},
                                {"title", "Style the blog"},
                                {"description", "blog colours, not blogs"},
                                {"parent", ""},
                                {"depends_on", json::array()},
                                {"acceptance_criteria", {"the blog is dark"}},
                                {"estimate_minutes", 20}}}));
  plan_goal(store_, llm(), first.id, false);
  // Passing every task finishes the goal, and that is what leaves the template row counted next.
  for (const store::Task& t : store_.goal_tasks(first.id)) store_.record_attempt(t.id, store::Outcome::pass, "");
  ASSERT_EQ(count("SELECT COUNT(*) FROM plan_templates"), 1);

  // The same text: similarity 1, so the template applies; no model is asked.
  store::Goal second = store_.add_goal("Add dark mode to the blog", "", {});
  // No answer is queued for this call, so the plan has to come from the template.
  PlanResult r = plan_goal(store_, llm(), second.id, false);
  EXPECT_EQ(r.backend, llm::Backend::cache);
  EXPECT_EQ(r.model, "");
  EXPECT_EQ(r.from_goal, "Add dark mode to the blog");
  EXPECT_GE(r.similarity, 0.85f);
  EXPECT_TRUE(r.patterns_used.empty());
  // Still the single request made for the first goal.
  EXPECT_EQ(local_->requests().size(), 1u);
  EXPECT_EQ(calls().size(), 1u);  // only the first goal's call
  EXPECT_EQ(store_.goal(second.id).planned_by, "cache");
  auto tasks = store_.goal_tasks(second.id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].title, "Style the blog");
  // Applying the template adds one to its use count.
  EXPECT_EQ(count("SELECT uses FROM plan_templates"), 1);

  // Replacing a template's plan counts a failure against it and asks the model.
  local_->push_text(plan_text({planned("z")}));
  // The template's text still matches exactly, yet a replan does not apply it again: the user has
  // just rejected that plan.
  PlanResult again = plan_goal(store_, llm(), second.id, true);
  EXPECT_EQ(again.backend, llm::Backend::local);
  EXPECT_EQ(count("SELECT failures FROM plan_templates"), 1);
}

}  // namespace
}  // namespace qb::core::learn_test

namespace qb::core::learn_test {
namespace {

// The same road over a model server speaking the real protocol on loopback.
TEST_F(Planner, PlansOverTheModelServerProtocol) {
  // The plan travels as a string inside the message content, so it is parsed a second time after
  // the reply itself. The prompt_eval_count of 321 should end up as input_tokens in the log.
  json answer = {{"model", "qwen3"},
                 {"message", {{"role", "assistant"}, {"content", plan_text({planned("a"), planned("b", "", {"a"})})}}},
                 {"done", true},
                 {"prompt_eval_count", 321},
                 {"eval_count", 54}};
  qb::testing::FakeLlm fake(json{{"routes", {{"/api/chat", {qb::testing::reply(200, answer)}}}}});
  auto client = llm::OllamaClient::create(fake.url(), "qwen3");
  // With only a local client and local mode, a failure here cannot be hidden by another backend.
  llm::Llm local_only;
  local_only.mode = LlmMode::local;
  local_only.local = client;

  store::Goal goal = store_.add_goal("Tidy the garage", "sort the shelves", {});
  PlanResult r = plan_goal(store_, local_only, goal.id, false);
  EXPECT_EQ(r.backend, llm::Backend::local);
  ASSERT_EQ(r.tasks.size(), 2u);
  EXPECT_EQ(r.tasks[1].depends_on, std::vector<std::string>{r.tasks[0].id});

  // The expected request is built by hand and run through the same client's request_body. The
  // comparison below therefore pins what the planner puts into the request, not the wire format on
  // its own.
  llm::LlmRequest expected;
  expected.purpose = llm::Purpose::plan;
  expected.system = std::string(planner_prompt());
  expected.user = "Goal: Tidy the garage\nDetails: sort the shelves\n";
  expected.schema = learn::plan_schema();
  expected.max_tokens = 16000;
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so key order and spacing count as well.
  EXPECT_EQ(sent[0]["body"], client.request_body(expected).dump());
  EXPECT_EQ(count("SELECT input_tokens FROM llm_calls WHERE ok = 1"), 321);
}

}  // namespace
}  // namespace qb::core::learn_test
