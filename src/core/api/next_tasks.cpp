#include "core/api/next_tasks.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qb::core::api {

namespace {

bool settled(store::TaskStatus s) { return s == store::TaskStatus::done || s == store::TaskStatus::cancelled; }

}  // namespace

std::vector<store::Task> next_tasks(store::Store& store, const std::optional<std::string>& goal_id, uint64_t count) {
  std::vector<store::Goal> goals;
  if (goal_id) goals.push_back(store.goal(*goal_id));
  else goals = store.list_goals(false, false);

  std::vector<store::Task> picked;
  for (const store::Goal& goal : goals) {
    const std::vector<store::Task> tasks = store.goal_tasks(goal.id);
    std::unordered_map<std::string_view, const store::Task*> by_id;
    std::unordered_set<std::string_view> parents;
    by_id.reserve(tasks.size());
    for (const store::Task& t : tasks) {
      by_id.emplace(t.id, &t);
      if (t.parent_id) parents.insert(*t.parent_id);
    }
    auto deps_settled = [&](const store::Task& t) {
      for (const std::string& dep : t.depends_on) {
        auto it = by_id.find(dep);
        if (it != by_id.end() && !settled(it->second->status)) return false;
      }
      return true;
    };
    for (const store::Task& t : tasks) {
      if (parents.count(t.id)) continue;
      if (t.status != store::TaskStatus::todo && t.status != store::TaskStatus::in_progress) continue;
      if (!deps_settled(t)) continue;
      if (t.parent_id) {
        auto it = by_id.find(*t.parent_id);
        if (it != by_id.end()) {
          const store::Task& parent = *it->second;
          if (parent.status == store::TaskStatus::blocked || parent.status == store::TaskStatus::cancelled) continue;
          if (!deps_settled(parent)) continue;
        }
      }
      picked.push_back(t);
    }
  }
  std::stable_partition(picked.begin(), picked.end(), [](const store::Task& t) { return t.status == store::TaskStatus::in_progress; });
  if (picked.size() > count) picked.resize(count);
  return picked;
}

}  // namespace qb::core::api
