// Storing a plan's tasks under a goal.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/store/store.hpp"
#include "core/text_limits.hpp"
#include "platform/crypto/ids.hpp"

namespace qb::core::store {

std::vector<Task> Store::insert_plan(std::string_view goal_id, const std::vector<NewTask>& tasks) {
  goal(goal_id);  // fails with "no goal with id {}" before anything begins
  for (const NewTask& t : tasks) check_task_texts(t.title, t.description, t.criteria);

  std::unordered_map<std::string, std::string> ids;  // plan key -> new task id
  std::vector<Task> written;                          // what the rows hold, in list order
  {
    sqlite::Transaction tx(db_, sqlite::TxMode::write);
    const int64_t base = sqlite::query_one(db_, "SELECT COALESCE(MAX(position), -1) + 1 FROM tasks WHERE goal_id = ?1",
                                           {goal_id}, sqlite::first_int64);
    std::unordered_set<std::string> drawn;
    for (const NewTask& t : tasks) {
      std::string id = new_id();
      while (drawn.count(id) || exists(Table::tasks, id)) id = new_id();
      drawn.insert(id);
      ids[t.key] = id;
    }
    Time at = now();
    auto id_of = [&](const std::string& key) -> const std::string& {
      auto it = ids.find(key);
      if (it == ids.end()) fail("unknown task key {}", key);
      return it->second;
    };

    for (size_t i = 0; i < tasks.size(); ++i) {
      const NewTask& t = tasks[i];
      std::optional<std::string> parent;
      if (t.parent_key) parent = id_of(*t.parent_key);
      const std::string& id = ids.at(t.key);
      execute(
          "INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position,\n"
          "                                    estimate_minutes, created_at, updated_at)\n"
          "                 VALUES (?1, ?2, ?3, ?4, ?5, 'todo', ?6, ?7, ?8, ?8)",
          {id, goal_id, parent, t.title, t.description, base + static_cast<int64_t>(i), t.estimate_minutes, at});
      Task row;
      row.id = id;
      row.goal_id = std::string(goal_id);
      row.parent_id = parent;
      row.title = t.title;
      row.description = t.description;
      row.position = base + static_cast<int64_t>(i);
      row.estimate_minutes = t.estimate_minutes;
      row.created_at = row.updated_at = at;
      written.push_back(std::move(row));
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      const NewTask& t = tasks[i];
      const std::string& id = ids.at(t.key);
      for (const std::string& dep : t.depends_on) {
        const std::string& dep_id = id_of(dep);
        execute("INSERT OR IGNORE INTO task_deps (task_id, depends_on) VALUES (?1, ?2)", {id, dep_id});
        written[i].depends_on.push_back(dep_id);
      }
      for (size_t j = 0; j < t.criteria.size(); ++j) {
        execute("INSERT INTO criteria (task_id, position, text) VALUES (?1, ?2, ?3)",
                {id, static_cast<int64_t>(j), t.criteria[j]});
        written[i].criteria.push_back(Criterion{t.criteria[j], std::nullopt});
      }
    }
    execute("UPDATE goals SET status = 'planned', updated_at = ?2 WHERE id = ?1", {goal_id, at});
    tx.commit();
  }

  std::unordered_set<std::string> fresh;
  for (const auto& [key, id] : ids) fresh.insert(id);
  try {
    std::vector<Task> out;
    for (Task& t : goal_tasks(goal_id))
      if (fresh.count(t.id)) out.push_back(std::move(t));
    return out;
  } catch (const Error&) {
    // The plan is committed; a failed read-back must not make the caller store it again.
    // Return the rows as written, in the form a read gives them.
    for (Task& t : written) {
      std::sort(t.depends_on.begin(), t.depends_on.end());
      t.depends_on.erase(std::unique(t.depends_on.begin(), t.depends_on.end()), t.depends_on.end());
    }
    return written;
  }
}

}  // namespace qb::core::store
