#include "core/api/next_tasks.hpp"

namespace qb::core::api {

std::vector<store::Task> next_tasks(store::Store& store, const std::optional<std::string>& goal_id, uint64_t count) {
  // Only the tasks picked are read whole, all in one snapshot: the store finds them by its
  // indexes and stops at `count`, however large the plans.
  sqlite::Transaction snapshot = store.read_transaction();
  std::vector<store::Goal> goals;
  if (goal_id) goals.push_back(store.goal(*goal_id));
  else goals = store.list_goals(false, false);
  std::vector<store::Task> picked;
  for (store::TaskStatus status : {store::TaskStatus::in_progress, store::TaskStatus::todo}) {
    for (const store::Goal& goal : goals) {
      if (picked.size() >= count) break;
      for (const std::string& id : store.ready_tasks(goal.id, status, count - picked.size()))
        picked.push_back(store.task(id));
    }
  }
  snapshot.commit();
  return picked;
}

}  // namespace qb::core::api
