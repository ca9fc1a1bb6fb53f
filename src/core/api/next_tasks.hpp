// Next-task selection: the tasks that can be worked on now, from the open and planned goals or
// from one named goal, tasks in progress first. Reads the store only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/store.hpp"

namespace qb::core::api {

// At most `count` tasks that are todo or in_progress, have no subtasks, whose dependencies in
// the same goal are done or cancelled, and whose parent (if in the goal) is neither blocked nor
// cancelled and has its own dependencies settled. Goals in list order, tasks by position, then a
// stable move of in_progress tasks to the front. A named goal is used whatever its status
// ("no goal with id {}" when unknown).
std::vector<store::Task> next_tasks(store::Store& store, const std::optional<std::string>& goal_id, uint64_t count);

}  // namespace qb::core::api
