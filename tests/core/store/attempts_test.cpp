// Attempts at tasks and the completion cascade they drive, in one transaction.
#include "core/store/store_fixture.hpp"

namespace qb::core::store {
namespace {

// Drives record_attempt and checks what one call changes: the attempt row, the task's status and
// criteria, then its parent and its goal. Plans come from insert_plan, which returns the tasks in
// the order given, so t[0] is the first one named. Results are read through store_ or by SQL;
// file_ reaches the same database and plants the values and triggers that set up the harder cases.
TEST_F(StoreTest, AttemptCountsAndNotes) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("a"), new_task("b")});
  // The count runs per task over passes and fails alike, so these three calls give 1, 2 and 3.
  // Notes lose the blanks at both ends, and notes of blanks alone become empty text.
  EXPECT_EQ(store_.record_attempt(t[0].id, Outcome::fail, " \n first try\t\n").attempts, 1);
  EXPECT_EQ(store_.record_attempt(t[0].id, Outcome::pass, "  ").attempts, 2);
  EXPECT_EQ(store_.record_attempt(t[0].id, Outcome::fail, "again").attempts, 3);
  auto list = store_.task_attempts(t[0].id);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].notes, "first try");
  EXPECT_EQ(list[0].outcome, Outcome::fail);
  EXPECT_EQ(list[1].notes, "");
  EXPECT_EQ(list[1].outcome, Outcome::pass);
  EXPECT_EQ(list[2].notes, "again");
  EXPECT_LE(list[0].created_at, list[2].created_at);
  EXPECT_TRUE(store_.task_attempts(t[1].id).empty());
  // Reading the attempts of an unknown task gives an empty list, while recording one throws.
  EXPECT_TRUE(store_.task_attempts("nope42").empty());
  EXPECT_EQ(error_of([&] { store_.record_attempt("nope42", Outcome::pass, ""); }), "no task with id nope42");

  // With the table's checks off, a word outside Outcome can be stored, which is what the reader
  // has to reject.
  file_.pragma_bool("ignore_check_constraints", true);
  file_.execute("UPDATE attempts SET outcome = 'corrected' WHERE notes = 'again'");
  try {
    store_.task_attempts(t[0].id);
    FAIL();
  } catch (const Error& e) {
    // The message places the bad value by its column, and the cause carries the word itself.
    EXPECT_NE(e.message().find("column 1"), std::string::npos);
    EXPECT_EQ(e.causes().at(0), "invalid Outcome: corrected");
  }
}

TEST_F(StoreTest, OpenSubtasksRefuseEveryAttempt) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("p"), new_task("a", "p"), new_task("b", "p")});
  for (Outcome o : {Outcome::pass, Outcome::fail})
    EXPECT_EQ(error_of([&] { store_.record_attempt(t[0].id, o, ""); }), "task " + t[0].id + " still has 2 open subtask(s)");
  // A refused attempt leaves no row behind and no transaction open, so the store can be used again
  // at once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 0);
  EXPECT_FALSE(store_.in_transaction());

  // A pass on a subtask while its sibling is open leaves the parent alone.
  AttemptResult first = store_.record_attempt(t[1].id, Outcome::pass, "");
  EXPECT_FALSE(first.closed_parent);
  EXPECT_FALSE(first.goal_done);
  EXPECT_EQ(store_.task(t[0].id).status, TaskStatus::todo);
  // The last open subtask closes the parent at the same instant, and with it the goal.
  AttemptResult last = store_.record_attempt(t[2].id, Outcome::pass, "");
  EXPECT_EQ(last.closed_parent, t[0].id);
  EXPECT_TRUE(last.goal_done);
  Task parent = store_.task(t[0].id);
  EXPECT_EQ(parent.status, TaskStatus::done);
  EXPECT_EQ(parent.completed_at, last.task.completed_at);
  EXPECT_EQ(parent.criteria.at(0).met, std::nullopt);  // a parent's criteria are not judged for it
  // The parent was closed by its subtasks, so it has no attempt row of its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts WHERE task_id = '" + t[0].id + "'"), 0);
}

TEST_F(StoreTest, PassCompletesTaskCriteriaAndGoal) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("a", std::nullopt, {}, {"x", "y", "z"}), new_task("b"),
                                     new_task("p"), new_task("s1", "p"), new_task("s2", "p")});
  // Position 1 is the second criterion, "y". Judged unmet beforehand, it stays false after the
  // pass, while "x" and "z", still unjudged, become true.
  file_.execute("UPDATE criteria SET met = 0 WHERE position = 1 AND task_id = ?1", {t[0].id});
  store_.set_task_status(t[1].id, TaskStatus::blocked);
  store_.mark_done(t[3].id, now());
  // The plan now has "a" and "p" to do, "b" blocked, "s1" done and "s2" cancelled, so passing "a"
  // cannot finish the goal.
  store_.set_task_status(t[4].id, TaskStatus::cancelled);

  AttemptResult a = store_.record_attempt(t[0].id, Outcome::pass, "done");
  EXPECT_EQ(a.task.status, TaskStatus::done);
  ASSERT_TRUE(a.task.completed_at);
  EXPECT_EQ(a.task.completed_at, a.task.updated_at);
  EXPECT_EQ(a.task.criteria[0].met, true);
  EXPECT_EQ(a.task.criteria[1].met, false);
  EXPECT_EQ(a.task.criteria[2].met, true);
  EXPECT_FALSE(a.goal_done) << "a blocked task is still open";

  // A parent whose subtasks are all done or cancelled takes a pass like any task.
  store_.set_task_status(t[1].id, TaskStatus::in_progress);
  // This closes "p", but "b" is in progress and still holds the goal open.
  EXPECT_FALSE(store_.record_attempt(t[2].id, Outcome::pass, "").goal_done);
  // Archiving does not shield the goal: the pass that closes its last open task sets it to done.
  store_.set_goal_status(g.id, GoalStatus::archived);
  AttemptResult last = store_.record_attempt(t[1].id, Outcome::pass, "");
  EXPECT_TRUE(last.goal_done);
  Goal done = store_.goal(g.id);
  EXPECT_EQ(done.status, GoalStatus::done);
  // Goal and task share one time stamp, so the two updates can be matched exactly.
  EXPECT_EQ(done.updated_at, *last.task.completed_at);

  // Passing again with nothing open sets the goal done again.
  EXPECT_TRUE(store_.record_attempt(t[1].id, Outcome::pass, "").goal_done);
}

TEST_F(StoreTest, FailReopensTaskAndClearsItsCompletion) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("p"), new_task("s", "p")});
  // Starting the task first gives it a started_at, which the later fail must keep while it clears
  // completed_at.
  store_.set_task_status(t[1].id, TaskStatus::in_progress);
  AttemptResult pass = store_.record_attempt(t[1].id, Outcome::pass, "");
  ASSERT_TRUE(pass.goal_done);

  AttemptResult fail = store_.record_attempt(t[1].id, Outcome::fail, "broke again");
  EXPECT_EQ(fail.task.status, TaskStatus::todo);
  EXPECT_FALSE(fail.task.completed_at);
  EXPECT_EQ(fail.task.started_at, pass.task.started_at);
  EXPECT_FALSE(fail.closed_parent);
  EXPECT_FALSE(fail.goal_done);
  // The one row without a completion time is the subtask; the parent keeps its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE completed_at IS NULL"), 1);
  // The parent and the goal keep their status.
  EXPECT_EQ(store_.task(t[0].id).status, TaskStatus::done);
  EXPECT_EQ(store_.goal(g.id).status, GoalStatus::done);
}

TEST_F(StoreTest, FailureInsideTheAttemptRollsEverythingBack) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("a")});
  // The plan has a single task, so its pass goes on to update the goal and meets this trigger. The
  // abort must then undo the attempt, the task status and the criterion together.
  file_.exec("CREATE TRIGGER refuse BEFORE UPDATE ON goals BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { store_.record_attempt(t[0].id, Outcome::pass, ""); }), "refused");
  EXPECT_FALSE(store_.in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 0);
  EXPECT_EQ(store_.task(t[0].id).status, TaskStatus::todo);
  EXPECT_EQ(count("SELECT COUNT(*) FROM criteria WHERE met IS NULL"), 1);
}

TEST_F(StoreTest, CommittedAttemptIsReportedWhenReadingBackFails) {
  Goal g = add_goal();
  auto t = store_.insert_plan(g.id, {new_task("a"), new_task("b")});
  // An unreadable sibling row only breaks reading the goal's tasks once the attempt is in.
  file_.exec("CREATE TRIGGER spoil AFTER INSERT ON attempts BEGIN "
             "UPDATE tasks SET updated_at = 'yesterday' WHERE id = '" + t[1].id + "'; END");
  // Throwing here would tell the caller that the attempt failed although its row is committed, and
  // a retry would record it twice. The result must therefore hold the passed task even though its
  // sibling cannot be read.
  AttemptResult r = store_.record_attempt(t[0].id, Outcome::pass, "");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.task.id, t[0].id);
  EXPECT_EQ(r.task.status, TaskStatus::done);
  EXPECT_TRUE(r.task.completed_at);
  EXPECT_EQ(r.task.criteria.at(0).met, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 1);
}

}  // namespace
}  // namespace qb::core::store
