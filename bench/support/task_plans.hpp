// The task store the sync benchmarks fill: goals of 500 tasks each, every task with two criteria,
// nine in ten under a parent and most depending on the task before.
#pragma once

#include <string>
#include <vector>

#include "core/store/store.hpp"

namespace qb::bench {

// Adds `goals` goals of `tasks_per_goal` tasks to `store`; returns the task ids in the order they
// were made.
inline std::vector<std::string> fill_task_store(core::store::Store& store, int goals, int tasks_per_goal) {
  std::vector<std::string> ids;
  for (int g = 0; g < goals; ++g) {
    auto goal = store.add_goal("goal " + std::to_string(g), "a goal of the benchmark", {});
    std::vector<core::store::NewTask> plan;
    for (int i = 0; i < tasks_per_goal; ++i) {
      core::store::NewTask t;
      t.key = "k" + std::to_string(i);
      if (i % 10 != 0) t.parent_key = "k" + std::to_string(i - i % 10);
      t.title = "Task number " + std::to_string(i) + " of goal " + std::to_string(g);
      t.description = "Do the part " + std::to_string(i) + " carefully and check it twice.";
      if (i % 10 > 1) t.depends_on = {"k" + std::to_string(i - 1)};
      t.criteria = {"it works", "it is tested"};
      t.estimate_minutes = 15;
      plan.push_back(std::move(t));
    }
    for (const auto& task : store.insert_plan(goal.id, plan)) ids.push_back(task.id);
  }
  return ids;
}

}  // namespace qb::bench
