// The check of a proposed plan's task graph: parents form a tree of at most two levels and
// the dependencies between the leaf tasks have no cycle. Pure; reads only its input.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qb::core::store {

// One planned task as the check sees it: views of the plan's own strings.
struct GraphTask {
  std::string_view key;
  std::optional<std::string_view> parent;  // none for a top-level task
  std::vector<std::string_view> depends_on;
};

// Throws an Error whose message names the first fault: "duplicate task keys", "task {} has
// unknown parent {}", "task {} is its own parent", "task {} is nested more than two levels
// deep", "task {} depends on unknown task {}", "task {} depends on itself", "task {} depends
// on its own parent or subtask {}", "dependency cycle involving {}" (sorted leaf keys joined
// by ", "). Returns normally for a sound graph.
void check_task_graph(const std::vector<GraphTask>& tasks);

}  // namespace qb::core::store
