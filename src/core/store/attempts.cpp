// Attempts at tasks and the completion they drive: task, parent, goal.
#include "core/store/store.hpp"
#include "core/text_limits.hpp"

namespace qb::core::store {

AttemptResult Store::record_attempt(std::string_view task_id, Outcome outcome, std::string_view notes) {
  check_text_length(kNotesLimit, notes);
  Task task_before = task(task_id);
  AttemptResult result;
  Time at;
  {
    sqlite::Transaction tx(db_, sqlite::TxMode::write);
    int64_t open = open_children(task_id);
    if (open > 0) fail("task {} still has {} open subtask(s)", task_id, open);
    at = now();
    execute("INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES (?1, ?2, ?3, ?4)",
            {task_id, outcome, trim_white(notes), at});
    result.attempts = sqlite::query_one(db_, "SELECT COUNT(*) FROM attempts WHERE task_id = ?1", {task_id},
                                        sqlite::first_int64);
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

  // The template bookkeeping never changes the attempt's outcome; it is kept whole or not at all.
  const bool inside_caller = db_.in_transaction();
  try {
    sqlite::Transaction bookkeeping(db_, sqlite::TxMode::write);
    if (outcome == Outcome::fail) {
      template_failed(task_before.goal_id);
    } else if (result.goal_done) {
      save_template(task_before.goal_id);
    }
    bookkeeping.commit();
  } catch (const std::exception&) {
    // A failure that ended the caller's transaction (SQLite rolls it back on some I/O errors)
    // is the caller's to know: later writes would otherwise commit without it.
    if (inside_caller && !db_.in_transaction()) throw;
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
  return sqlite::query_rows(db_, "SELECT task_id, outcome, notes, created_at FROM attempts WHERE task_id = ?1 ORDER BY id",
                            {task_id}, [](const sqlite::Stmt& q) {
                              return Attempt{q.text(0), sqlite::enum_column<Outcome>(q, 1), q.text(2), q.time(3)};
                            });
}

}  // namespace qb::core::store
