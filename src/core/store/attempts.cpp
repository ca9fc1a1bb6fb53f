// Attempts at tasks and the completion they drive: task, parent, goal.
#include "core/store/store.hpp"

namespace qb::core::store {

AttemptResult Store::record_attempt(std::string_view task_id, Outcome outcome, std::string_view notes) {
  Task task_before = task(task_id);
  AttemptResult result;
  Time at;
  {
    sqlite::Transaction tx(db_);
    int64_t open = open_children(task_id);
    if (open > 0) fail("task {} still has {} open subtask(s)", task_id, open);
    at = now();
    execute("INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES (?1, ?2, ?3, ?4)",
            {task_id, outcome, trim_white(notes), at});
    {
      sqlite::Stmt q(db_, "SELECT COUNT(*) FROM attempts WHERE task_id = ?1");
      q.bind(1, task_id);
      result.attempts = q.one_int64();
    }
    if (outcome == Outcome::fail) {
      // A reopened task is no longer complete, so it keeps no completion time.
      execute("UPDATE tasks SET status = 'todo', completed_at = NULL, updated_at = ?2 WHERE id = ?1", {task_id, at});
    } else {
      mark_done(task_id, at);
      execute("UPDATE criteria SET met = 1 WHERE task_id = ?1 AND met IS NULL", {task_id});
      if (task_before.parent_id && open_children(*task_before.parent_id) == 0) {
        mark_done(*task_before.parent_id, at);
        result.closed_parent = task_before.parent_id;
      }
      if (open_goal_tasks(task_before.goal_id) == 0) {
        execute("UPDATE goals SET status = 'done', updated_at = ?2 WHERE id = ?1", {task_before.goal_id, at});
        result.goal_done = true;
      }
    }
    tx.commit();
  }

  // The template bookkeeping never changes the attempt's outcome.
  try {
    if (outcome == Outcome::fail) {
      template_failed(task_before.goal_id);
    } else if (result.goal_done) {
      save_template(task_before.goal_id);
    }
  } catch (const std::exception&) {
  }

  try {
    result.task = task(task_id);
  } catch (const Error&) {
    // The attempt is committed: report it with the task as this call left it rather than an
    // error that would invite recording it again.
    result.task = task_before;
    result.task.updated_at = at;
    if (outcome == Outcome::fail) {
      result.task.status = TaskStatus::todo;
      result.task.completed_at.reset();
    } else {
      result.task.status = TaskStatus::done;
      result.task.completed_at = at;
      for (Criterion& c : result.task.criteria)
        if (!c.met) c.met = true;
    }
  }
  return result;
}

std::vector<Attempt> Store::task_attempts(std::string_view task_id) {
  sqlite::Stmt q(db_, "SELECT task_id, outcome, notes, created_at FROM attempts WHERE task_id = ?1 ORDER BY id");
  q.bind(1, task_id);
  std::vector<Attempt> out;
  while (q.step()) {
    Attempt a;
    a.task_id = q.text(0);
    a.outcome = sqlite::enum_column<Outcome>(q, 1);
    a.notes = q.text(2);
    a.created_at = q.time(3);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qb::core::store
