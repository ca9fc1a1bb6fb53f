// Goals and tasks: adding, reading, listing and changing them.
#include <unordered_map>

#include <fmt/format.h>

#include "core/store/store.hpp"
#include "core/text_limits.hpp"
#include "platform/crypto/ids.hpp"

namespace qb::core::store {

namespace {

// goal_from_row reads these columns by position. The text stops after the table name so that goal
// and list_goals can append their own WHERE.
constexpr std::string_view kGoalSelect =
    "SELECT id, title, description, status, created_at, updated_at, repo, languages, planned_by FROM goals";

// Has the same columns in the same order as kOneTask, because task_from_row reads the rows of
// both.
constexpr std::string_view kTasksOfGoal =
    "SELECT id, goal_id, parent_id, title, description, status, position, estimate_minutes,\n"
    "                    created_at, updated_at, completed_at, started_at\n"
    "             FROM tasks WHERE goal_id = ?1 ORDER BY position";
// A task of the goal with `status` (?2) that can be worked on now: it has no subtask in the goal,
// what it depends on within the goal is done or cancelled, and its parent within the goal is
// neither blocked nor cancelled and has its own dependencies within the goal settled. In the
// goal's order (position, ties by row), at most ?3 of them.
constexpr std::string_view kReadyTasksOfGoal = R"(
SELECT t.id FROM tasks t
 WHERE t.goal_id = ?1 AND t.status = ?2
   AND NOT EXISTS (SELECT 1 FROM task_deps d JOIN tasks x ON x.id = d.depends_on
                    WHERE d.task_id = t.id AND x.goal_id = t.goal_id AND x.status NOT IN ('done', 'cancelled'))
   AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = t.id AND c.goal_id = t.goal_id)
   AND NOT EXISTS (SELECT 1 FROM tasks p
                    WHERE p.id = t.parent_id AND p.goal_id = t.goal_id
                      AND (p.status IN ('blocked', 'cancelled')
                           OR EXISTS (SELECT 1 FROM task_deps pd JOIN tasks px ON px.id = pd.depends_on
                                       WHERE pd.task_id = p.id AND px.goal_id = p.goal_id
                                         AND px.status NOT IN ('done', 'cancelled'))))
 ORDER BY t.position, t.rowid LIMIT ?3)";
constexpr std::string_view kOneTask =
    "SELECT id, goal_id, parent_id, title, description, status, position, estimate_minutes,\n"
    "                    created_at, updated_at, completed_at, started_at\n"
    "             FROM tasks WHERE id = ?1";

// Splits at commas and drops empty pieces: "rust,,go" gives rust and go, and an empty text gives
// an empty list. The loop ends because start moves past each comma, and past the end of the text
// after the last piece.
std::vector<std::string> split_languages(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The stored form that split_languages reads back. A name must hold no comma to come back as one
// name, and an empty name is lost on reading.
std::string join_languages(const std::vector<std::string>& languages) {
  std::string out;
  for (size_t i = 0; i < languages.size(); ++i) {
    if (i) out += ',';
    out += languages[i];
  }
  return out;
}

}  // namespace

// The indices follow kGoalSelect. A goal without languages has an empty text in column 7, which
// reads as an empty list.
Goal goal_from_row(const sqlite::Stmt& row) {
  Goal g;
  g.id = row.text(0);
  g.title = row.text(1);
  g.description = row.text(2);
  g.status = sqlite::enum_column<GoalStatus>(row, 3);
  g.created_at = row.time(4);
  g.updated_at = row.time(5);
  g.repo = row.opt_text(6);
  g.languages = split_languages(row.text(7));
  g.planned_by = row.opt_text(8);
  return g;
}

// The indices follow kTasksOfGoal and kOneTask. Criteria and dependencies live in tables of their
// own, so they are still empty here; goal_tasks and task fill them in.
Task task_from_row(const sqlite::Stmt& row) {
  Task t;
  t.id = row.text(0);
  t.goal_id = row.text(1);
  t.parent_id = row.opt_text(2);
  t.title = row.text(3);
  t.description = row.text(4);
  t.status = sqlite::enum_column<TaskStatus>(row, 5);
  t.position = row.int64(6);
  t.estimate_minutes = row.opt_int64(7);
  t.created_at = row.time(8);
  t.updated_at = row.time(9);
  t.completed_at = row.opt_time(10);
  t.started_at = row.opt_time(11);
  return t;
}

// Adds an open goal and returns it as stored. The title is trimmed before it is checked, so one of
// blanks alone is refused and outer blanks do not count towards its limit.
Goal Store::add_goal(std::string_view title, std::string_view description, const RepoContext& context) {
  std::string t = trim_white(title);
  if (t.empty()) fail("goal title is empty");
  check_text_length(kTitleLimit, t);
  check_text_length(kDescriptionLimit, description);
  // Draws again for as long as a goal already has the id.
  std::string id = new_id();
  while (exists(Table::goals, id)) id = new_id();
  Time at = now();
  execute(
      "INSERT INTO goals (id, title, description, status, repo, languages, created_at, updated_at)\n"
      "             VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?6)",
      {id, t, trim_white(description), context.repo, join_languages(context.languages), at});
  // The goal is stored: should reading it back fail, the caller still gets the goal as
  // written, since a retry would add it twice.
  Goal written{id, t, trim_white(description), GoalStatus::open, at, at, context.repo,
               split_languages(join_languages(context.languages)), std::nullopt};
  // The fallback's languages went through join and split, so they match what a read would give.
  // Only an Error leads to the fallback; other exceptions pass through.
  try {
    return goal(id);
  } catch (const Error&) {
    return written;
  }
}

Goal Store::goal(std::string_view id) {
  auto found = sqlite::query_optional(db_, fmt::format("{} WHERE id = ?1", kGoalSelect), {id}, goal_from_row);
  if (!found) fail("no goal with id {}", id);
  return std::move(*found);
}

// The two flags work independently: open and planned goals are listed in any case, done ones only
// with include_done and archived ones only with include_archived. The id settles the order of
// goals created at the same time.
std::vector<Goal> Store::list_goals(bool include_done, bool include_archived) {
  return sqlite::query_rows(db_,
                            fmt::format("{}\n             WHERE (?2 OR status <> 'archived') AND (?1 OR status <> 'done')\n"
                                        "             ORDER BY created_at, id",
                                        kGoalSelect),
                            {include_done, include_archived}, goal_from_row);
}

std::vector<Goal> Store::list_open_goals(bool include_done) { return list_goals(include_done, false); }

// The number of changed rows tells whether the goal exists, so no read is needed first. The goal's
// tasks are neither looked at nor changed, whatever the status.
void Store::set_goal_status(std::string_view id, GoalStatus status) {
  if (execute("UPDATE goals SET status = ?2, updated_at = ?3 WHERE id = ?1", {id, status, now()}) == 0)
    fail("no goal with id {}", id);
}

// Leaves updated_at alone and, unlike set_goal_status, does not report an unknown id.
void Store::set_planned_by(std::string_view id, std::string_view planned_by) {
  execute("UPDATE goals SET planned_by = ?2 WHERE id = ?1", {id, planned_by});
}

// Reads the tasks of a goal with their criteria and dependencies in three queries, whatever the
// number of tasks, and joins the rows in memory. An unknown goal gives an empty list, not an
// error.
std::vector<Task> Store::goal_tasks(std::string_view goal_id) {
  // The three reads see one snapshot, so every criterion and dependency row belongs to a task
  // of the first read. Inside a caller's transaction they already do.
  std::optional<sqlite::Transaction> snapshot;
  if (!db_.in_transaction()) snapshot.emplace(db_, sqlite::TxMode::read);
  std::vector<Task> tasks;
  for_each_goal_task_row(goal_id, [&](Task task) { tasks.push_back(std::move(task)); });
  // Task id -> place in `tasks`. Rows of the next two reads come in the tasks' order, grouped by
  // task (no sort), so most rows match the task of the row before and need no lookup.
  std::unordered_map<std::string_view, size_t> index;
  // The keys are views into the ids held by `tasks`, so the index is built only once the list is
  // complete. Adding to or moving its elements later could leave keys pointing at freed text.
  index.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) index.emplace(tasks[i].id, i);
  // `last` is the caller's memory of the previous row's task. An id that is not in the index sets
  // it to null, so the next row is looked up afresh and the unmatched row is skipped.
  auto place = [&](std::string_view task_id, Task*& last) -> Task* {
    if (last && last->id == task_id) return last;
    auto it = index.find(task_id);
    last = it == index.end() ? nullptr : &tasks[it->second];
    return last;
  };
  Task* last = nullptr;
  sqlite::for_each_row(db_,
                       "SELECT c.task_id, c.text, c.met FROM criteria c JOIN tasks t ON t.id = c.task_id\n"
                       "             WHERE t.goal_id = ?1 ORDER BY t.position, t.rowid, c.position",
                       {goal_id}, [&](const sqlite::Stmt& q) {
                         Task* task = place(q.text_view(0), last);
                         if (!task) return;
                         Criterion c{q.text(1), std::nullopt};
                         // NULL means not judged yet and stays none, which differs from a stored
                         // 0, a criterion judged as not met.
                         if (auto met = q.opt_int64(2)) c.met = *met != 0;
                         task->criteria.push_back(std::move(c));
                       });
  last = nullptr;
  sqlite::for_each_row(db_,
                       "SELECT d.task_id, d.depends_on FROM task_deps d JOIN tasks t ON t.id = d.task_id\n"
                       "             WHERE t.goal_id = ?1 ORDER BY t.position, t.rowid, d.depends_on",
                       {goal_id}, [&](const sqlite::Stmt& q) {
                         if (Task* task = place(q.text_view(0), last)) task->depends_on.push_back(q.text(1));
                       });
  if (snapshot) snapshot->commit();
  return tasks;
}

std::vector<std::string> Store::ready_tasks(std::string_view goal_id, TaskStatus status, size_t limit) {
  return sqlite::query_rows(db_, kReadyTasksOfGoal, {goal_id, status, static_cast<int64_t>(limit)},
                            [](const sqlite::Stmt& q) { return q.text(0); });
}

// Hands over one task at a time while the query is still running, so a large goal need not be held
// in memory. The tasks come without criteria and dependencies.
void Store::for_each_goal_task_row(std::string_view goal_id, const std::function<void(Task)>& row) {
  sqlite::for_each_row(db_, kTasksOfGoal, {goal_id}, [&](const sqlite::Stmt& q) { row(task_from_row(q)); });
}

Task Store::task(std::string_view id) {
  // One task's rows only: agents read single tasks of goals with thousands of them.
  std::optional<sqlite::Transaction> snapshot;
  // One snapshot for the three reads, so that the task, its criteria and its dependencies come
  // from the same state. A caller's open transaction already gives that.
  if (!db_.in_transaction()) snapshot.emplace(db_, sqlite::TxMode::read);
  std::optional<Task> task;
  sqlite::for_each_row(db_, kOneTask, {id}, [&](const sqlite::Stmt& q) { task = task_from_row(q); });
  // Must come before the next two reads, whose rows are written through `task`.
  if (!task) fail("no task with id {}", id);
  sqlite::for_each_row(db_, "SELECT text, met FROM criteria WHERE task_id = ?1 ORDER BY position", {id},
                       [&](const sqlite::Stmt& q) {
                         Criterion c{q.text(0), std::nullopt};
                         if (auto met = q.opt_int64(1)) c.met = *met != 0;
                         task->criteria.push_back(std::move(c));
                       });
  sqlite::for_each_row(db_, "SELECT depends_on FROM task_deps WHERE task_id = ?1 ORDER BY depends_on", {id},
                       [&](const sqlite::Stmt& q) { task->depends_on.push_back(q.text(0)); });
  if (snapshot) snapshot->commit();
  return std::move(*task);
}

// For callers that need no more than the title: one query, with no criteria or dependencies read.
std::string Store::task_title(std::string_view id) {
  auto title = sqlite::query_optional(db_, "SELECT title FROM tasks WHERE id = ?1", {id},
                                      [](const sqlite::Stmt& q) { return q.text(0); });
  if (!title) fail("no task with id {}", id);
  return std::move(*title);
}

// An absent argument leaves its column as it is, while a description of blanks alone is trimmed to
// an empty text and clears the stored one. updated_at moves even when neither is given.
Task Store::update_task(std::string_view id, const std::optional<std::string>& title,
                        const std::optional<std::string>& description) {
  std::optional<std::string> t, d;
  if (title) {
    t = trim_white(*title);
    if (t->empty()) fail("a task needs a title");
    check_text_length(kTitleLimit, *t);
  }
  if (description) {
    d = trim_white(*description);
    check_text_length(kDescriptionLimit, *d);
  }
  // An absent value is bound as NULL, and COALESCE then falls back to the column's present value.
  int64_t changed = execute(
      "UPDATE tasks SET title = COALESCE(?2, title), description = COALESCE(?3, description), updated_at = ?4\n"
      "             WHERE id = ?1",
      {id, t, d, now()});
  if (changed == 0) fail("no task with id {}", id);
  return task(id);
}

// Sets any status but done, and does not check that the change makes sense from the present one.
Task Store::set_task_status(std::string_view id, TaskStatus status) {
  // Completion also needs a completion time and may close the parent and the goal, none of which
  // happens here.
  if (status == TaskStatus::done) fail("use complete_task to mark a task done");
  // No status that gets this far is a completed one, so completed_at is cleared. started_at keeps
  // the first start: a task started at 10:00, blocked, then started again at 12:00 still shows
  // 10:00.
  int64_t changed = execute(
      "UPDATE tasks SET status = ?2, updated_at = ?3, completed_at = NULL,\n"
      "                    started_at = CASE WHEN ?2 = 'in_progress' THEN COALESCE(started_at, ?3) ELSE started_at END\n"
      "             WHERE id = ?1",
      {id, status, now()});
  if (changed == 0) fail("no task with id {}", id);
  return task(id);
}

// The caller passes the time, so a task and the parent closed with it carry the same one. Neither
// the id nor open subtasks are checked here; record_attempt does that first.
void Store::mark_done(std::string_view id, Time at) {
  execute("UPDATE tasks SET status = 'done', completed_at = ?2, updated_at = ?2 WHERE id = ?1", {id, at});
}

// Counts direct subtasks only. Blocked ones count as open: with one blocked, one done and one
// cancelled the result is 1. A task without subtasks gives 0.
int64_t Store::open_children(std::string_view task_id) {
  return sqlite::query_one(db_, "SELECT COUNT(*) FROM tasks WHERE parent_id = ?1 AND status NOT IN ('done','cancelled')",
                           {task_id}, sqlite::first_int64);
}

// Counts parents as well as subtasks, so record_attempt must mark a finished parent done before it
// asks. Otherwise the parent itself would keep the goal open.
int64_t Store::open_goal_tasks(std::string_view goal_id) {
  return sqlite::query_one(db_, "SELECT COUNT(*) FROM tasks WHERE goal_id = ?1 AND status NOT IN ('done','cancelled')",
                           {goal_id}, sqlite::first_int64);
}

}  // namespace qb::core::store
