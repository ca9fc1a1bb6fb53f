// Storing a plan's tasks under a goal in one transaction.
#include "core/store/store_fixture.hpp"

namespace qb::core::store {
namespace {

// Passes plans to insert_plan and checks both the tasks it returns and the rows left in the
// database. Tasks in a plan refer to each other by keys that matter just within that plan, and the
// store turns these into generated ids for parents and dependencies. The goal's status and time
// change together with the new tasks, so a failing plan must leave goal and tables as they were.
// Raw SQL through file_ sets up gaps, unreadable rows and a refusing trigger.
TEST_F(StoreTest, PlanAppendsTasksWithFreshIdsAndRunningPositions) {
  Goal g = add_goal();
  // Starting from archived shows that planning sets the status whatever it was before.
  store_.set_goal_status(g.id, GoalStatus::archived);
  NewTask estimate = new_task("e", std::nullopt, {}, {"c0", "c1", "c2"});
  estimate.estimate_minutes = 25;
  // The task "s2" names "e" twice and before "e" appears in the list, so keys must resolve
  // regardless of order.
  auto first = store_.insert_plan(g.id, {new_task("p"), new_task("s1", "p"), new_task("s2", "p", {"e", "e"}), estimate});
  ASSERT_EQ(first.size(), 4u);
  Goal planned = store_.goal(g.id);
  EXPECT_EQ(planned.status, GoalStatus::planned);
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const Task& t = first[i];
    EXPECT_EQ(t.position, i);
    EXPECT_EQ(t.status, TaskStatus::todo);
    // Tasks and goal carry one shared time for the whole plan.
    EXPECT_EQ(t.created_at, planned.updated_at);
    EXPECT_EQ(t.updated_at, planned.updated_at);
    EXPECT_FALSE(t.completed_at);
    EXPECT_FALSE(t.started_at);
    EXPECT_EQ(t.id.size(), 6u);
    ids.insert(t.id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_FALSE(first[0].parent_id);
  EXPECT_EQ(first[1].parent_id, first[0].id);
  EXPECT_EQ(first[2].parent_id, first[0].id);
  // The doubled key collapses to a single dependency, in the returned task as well as in
  // task_deps.
  EXPECT_EQ(first[2].depends_on, std::vector<std::string>{first[3].id});
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_deps"), 1);
  EXPECT_FALSE(first[0].estimate_minutes);
  EXPECT_EQ(first[3].estimate_minutes, 25);
  // A missing estimate is stored as NULL, not as zero.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE estimate_minutes IS NULL"), 3);
  // COALESCE makes an undecided criterion visible as "null", since group_concat would skip a NULL
  // text.
  EXPECT_EQ(text("SELECT group_concat(position || ':' || text || ':' || COALESCE(met, 'null'), ' ') FROM "
                 "(SELECT * FROM criteria WHERE task_id = '" + first[3].id + "' ORDER BY position)"),
            "0:c0:null 1:c1:null 2:c2:null");

  // A second plan continues after the highest position and returns only its own tasks.
  file_.execute("UPDATE tasks SET position = 4 WHERE id = ?1", {first[1].id});
  // The positions are now 0, 4, 2 and 3. Counting the four tasks would give 4 again, while the
  // highest position plus one gives 5.
  auto second = store_.insert_plan(g.id, {new_task("x"), new_task("y")});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].position, 5);
  EXPECT_EQ(second[1].position, 6);
  EXPECT_FALSE(ids.count(second[0].id) || ids.count(second[1].id));
  // Four tasks from the first plan and two from the second.
  EXPECT_EQ(store_.goal_tasks(g.id).size(), 6u);
  EXPECT_EQ(store_.task(first[0].id).title, "task p");
}

TEST_F(StoreTest, EmptyPlanStillMarksTheGoalPlanned) {
  Goal g = add_goal();
  // With no tasks to insert, the goal update still runs.
  EXPECT_TRUE(store_.insert_plan(g.id, {}).empty());
  Goal after = store_.goal(g.id);
  EXPECT_EQ(after.status, GoalStatus::planned);
  EXPECT_GT(after.updated_at, g.updated_at);
}

TEST_F(StoreTest, FaultyPlansLeaveNothingBehind) {
  Goal g = add_goal();
  struct Case {
    std::vector<NewTask> plan;
    const char* error;
  } cases[] = {
      {{new_task("a", std::nullopt, {"ghost"})}, "unknown task key ghost"},
      {{new_task("a"), new_task("b", "nobody")}, "unknown task key nobody"},
      // Parents are resolved before dependencies, whatever the order of their tasks.
      {{new_task("a", std::nullopt, {"ghost"}), new_task("b", "nobody")}, "unknown task key nobody"},
      {{new_task("a"), new_task("a")}, "UNIQUE constraint failed: tasks.id"},
  };
  // The repeated key "a" gives both tasks the same id, so the second insert breaks the unique
  // constraint after the first has been written. That makes it a check of the rollback too.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { store_.insert_plan(g.id, c.plan); }), c.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks") + count("SELECT COUNT(*) FROM criteria"), 0) << c.error;
    EXPECT_EQ(store_.goal(g.id).status, GoalStatus::open);
    // The failed plan must close its transaction as well as undo its rows, as the next case plans
    // on the same store.
    EXPECT_FALSE(store_.in_transaction());
  }
  EXPECT_EQ(error_of([&] { store_.insert_plan("nope42", {new_task("a")}); }), "no goal with id nope42");

  // The dependency statement ignores rows its constraints refuse, a task waiting on itself too.
  Goal other = add_goal();
  // The plan succeeds even though the dependency on itself is dropped.
  auto self = store_.insert_plan(other.id, {new_task("a", std::nullopt, {"a"})});
  EXPECT_TRUE(self.at(0).depends_on.empty());
  // The final count covers the tasks of all goals, so this goal's task has to be gone before it.
  file_.execute("DELETE FROM goals WHERE id = ?1", {other.id});

  // A failure in the last statement undoes the task rows written before it.
  file_.exec("CREATE TRIGGER refuse BEFORE UPDATE ON goals BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger fires on the goal update, by which time both tasks have been inserted.
  EXPECT_EQ(error_of([&] { store_.insert_plan(g.id, {new_task("a"), new_task("b")}); }), "refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(StoreTest, CommittedPlanIsReturnedWhenReadingBackFails) {
  Goal g = add_goal();
  // This task takes position 0 and is the row spoiled below.
  store_.insert_plan(g.id, {new_task("old")});
  // A row the reader refuses makes every read of the goal's tasks fail.
  file_.pragma_bool("ignore_check_constraints", true);
  file_.execute("UPDATE tasks SET status = 'Done'");
  // The unreadable row blocks reading the goal's tasks back after the commit. The call still
  // returns the new tasks instead of throwing, since an error would suggest that nothing was
  // stored.
  auto tasks = store_.insert_plan(g.id, {new_task("a", std::nullopt, {"b", "b"}), new_task("b")});
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].position, 1);
  // The result has the repeated "b" reduced to one id, just as it would be when read from the
  // table.
  EXPECT_EQ(tasks[0].depends_on, std::vector<std::string>{tasks[1].id});
  EXPECT_EQ(tasks[0].criteria.size(), 1u);
  // Counting by the returned ids proves that they belong to rows really committed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id IN ('" + tasks[0].id + "', '" + tasks[1].id + "')"), 2);
}

}  // namespace
}  // namespace qb::core::store
