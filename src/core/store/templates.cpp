// Plan templates: plans of goals completed without a failure, offered again to goals whose
// text embeds close to theirs.
#include <unordered_set>

#include "core/embed/embedder.hpp"
#include "core/store/store.hpp"
#include "platform/crypto/ids.hpp"

namespace qb::core::store {

namespace {

// A template keeps the source goal's references as they were, also to tasks left out of it
// (a cancelled parent or prerequisite). Such references cannot be resolved in a new plan, so
// they are dropped from the copy handed out: the task becomes top level or stops waiting.
void drop_dangling_refs(std::vector<NewTask>& tasks) {
  // All keys are gathered before any reference is tested, since a task may refer to one later in
  // the list.
  std::unordered_set<std::string> keys;
  for (const NewTask& t : tasks) keys.insert(t.key);
  for (NewTask& t : tasks) {
    if (t.parent_key && !keys.count(*t.parent_key)) t.parent_key.reset();
    std::erase_if(t.depends_on, [&](const std::string& d) { return !keys.count(d); });
  }
}

}  // namespace

std::optional<std::string> Store::goal_template(std::string_view goal_id) {
  return sqlite::query_optional(db_, "SELECT template_id FROM goal_templates WHERE goal_id = ?1", {goal_id},
                                sqlite::first_text);
}

// A goal planned from a template credits that template and returns nothing, even if attempts
// failed on the way; only a goal without one can become a new template.
std::optional<std::string> Store::save_template(std::string_view goal_id) {
  if (auto template_id = goal_template(goal_id)) {
    execute("UPDATE plan_templates SET successes = successes + 1 WHERE id = ?1", {*template_id});
    return std::nullopt;
  }
  // One failed attempt on any task still in the goal is enough to rule the plan out, cancelled
  // tasks included.
  const int64_t failed = sqlite::query_one(
      db_, "SELECT COUNT(*) FROM attempts a JOIN tasks t ON t.id = a.task_id WHERE t.goal_id = ?1 AND a.outcome = 'fail'",
      {goal_id}, sqlite::first_int64);
  std::vector<Task> tasks = goal_tasks(goal_id);
  if (failed > 0 || tasks.empty()) return std::nullopt;
  Goal g = goal(goal_id);

  std::vector<NewTask> list;
  for (const Task& t : tasks) {
    if (t.status == TaskStatus::cancelled) continue;
    NewTask n;
    // The old task ids serve as keys, so parent_id and depends_on can be copied unchanged and
    // still match within the list.
    n.key = t.id;
    n.parent_key = t.parent_id;
    n.title = t.title;
    n.description = t.description;
    n.depends_on = t.depends_on;
    for (const Criterion& c : t.criteria) n.criteria.push_back(c.text);
    n.estimate_minutes = t.estimate_minutes;
    list.push_back(std::move(n));
  }
  std::string goal_text = join_title_description(g.title, g.description);
  std::vector<float> vector = embed::embed(goal_text);
  std::string id = new_id();
  while (exists(Table::plan_templates, id)) id = new_id();
  execute(
      "INSERT INTO plan_templates (id, goal_text, repo, embedding, tasks, source_goal, created_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {id, goal_text, g.repo, embed::vec_to_blob(vector), tasks_to_json(list), goal_id, now()});
  return id;
}

// Scans every template with more successes than failures and keeps the best match in one pass. A
// template with 2 successes and 2 failures is not considered, however close its text.
std::optional<std::pair<PlanTemplate, float>> Store::plan_templates(std::string_view text,
                                                                    const std::optional<std::string>& repo,
                                                                    float min_score) {
  std::vector<float> query = embed::embed(text);
  std::optional<std::pair<PlanTemplate, float>> best;
  sqlite::for_each_row(
      db_,
      "SELECT id, goal_text, source_goal, tasks, uses, successes, failures, embedding, repo\n"
      "             FROM plan_templates WHERE successes > failures",
      {}, [&](const sqlite::Stmt& q) {
        PlanTemplate t;
        t.id = q.text(0);
        t.goal_text = q.text(1);
        t.source_goal = q.text(2);
        std::string tasks_json = q.text(3);
        t.uses = q.int64(4);
        t.successes = q.int64(5);
        t.failures = q.int64(6);
        sqlite::Blob blob = q.blob(7);
        std::optional<std::string> row_repo = q.opt_text(8);
        try {
          t.tasks = tasks_from_json(tasks_json);
        } catch (const Error&) {
          t.tasks.clear();  // an unreadable list only makes this template unusable
        }
        // The repository rules a template out only when both sides name one and they differ; a
        // template or a request without a repository matches any.
        if (row_repo && repo && *row_repo != *repo) return;
        std::vector<float> vector = embed::blob_to_vec(blob);
        float score = embed::dot(query, vector);
        // Written as a negated >= so that a NaN score is refused too; score < min_score would let
        // it through.
        if (!(score >= min_score) || t.tasks.empty()) return;
        // A tie keeps the template read first. Moving t is fine here, as it is not used again for
        // this row.
        if (!best || score > best->second) best.emplace(std::move(t), score);
      });
  // Done after the choice, so only the winner's copy is changed and the stored row keeps its
  // references.
  if (best) drop_dangling_refs(best->first.tasks);
  return best;
}

// Besides counting the use, this writes the link that save_template and template_failed later
// follow to credit or charge the template. Without it a goal counts as planned from scratch.
void Store::record_template_use(std::string_view goal_id, std::string_view template_id) {
  execute("UPDATE plan_templates SET uses = uses + 1 WHERE id = ?1", {template_id});
  execute("INSERT OR REPLACE INTO goal_templates (goal_id, template_id) VALUES (?1, ?2)", {goal_id, template_id});
}

void Store::template_failed(std::string_view goal_id) {
  if (auto template_id = goal_template(goal_id))
    execute("UPDATE plan_templates SET failures = failures + 1 WHERE id = ?1", {*template_id});
}

// Open tasks without subtasks go first, then open parents that have no done or cancelled subtask
// left. Take an open parent P with subtasks a (done) and b (open): the first statement deletes b,
// and the second keeps P because of a. Were b its only subtask, P would go as well and the result
// would be 2. Both deletions share one transaction, so a failure in the second brings the leaves
// back.
uint64_t Store::delete_open_tasks(std::string_view goal_id) {
  sqlite::Transaction tx(db_, sqlite::TxMode::write);
  int64_t leaves = execute(
      "DELETE FROM tasks WHERE goal_id = ?1 AND status NOT IN ('done','cancelled')\n"
      "               AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = tasks.id)",
      {goal_id});
  int64_t parents = execute(
      "DELETE FROM tasks WHERE goal_id = ?1 AND status NOT IN ('done','cancelled')\n"
      "               AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = tasks.id AND c.status IN "
      "('done','cancelled'))",
      {goal_id});
  tx.commit();
  return static_cast<uint64_t>(leaves + parents);
}

// The old links go and the new ones come in one transaction, so a failure part way leaves the
// former list in place. An empty list just clears the links. OR IGNORE passes over a row that
// would break a uniqueness rule, but not one that breaks a foreign key.
void Store::link_goal_patterns(std::string_view goal_id, const std::vector<std::string>& pattern_ids) {
  sqlite::Transaction tx(db_, sqlite::TxMode::write);
  execute("DELETE FROM goal_patterns WHERE goal_id = ?1", {goal_id});
  for (const std::string& id : pattern_ids)
    execute("INSERT OR IGNORE INTO goal_patterns (goal_id, pattern_id) VALUES (?1, ?2)", {goal_id, id});
  tx.commit();
}

}  // namespace qb::core::store
