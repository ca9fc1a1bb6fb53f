// The planner: turns one goal into stored tasks, either from a close earlier goal's plan template
// (no model call) or by asking the model with the goal, the work already done and the learned
// patterns that fit, trying the routed backends in turn until one answers a plan that passes
// the checks. Every caller that plans a goal goes through plan_goal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"

namespace qb::core::learn {

struct PlanResult {
  std::vector<store::Task> tasks;  // the tasks created, in position order
  llm::Backend backend = llm::Backend::local;
  std::string model;                                       // empty for a template
  std::vector<std::pair<llm::Backend, std::string>> escalations;  // failed backends before the good one
  std::vector<std::string> patterns_used;                  // ids given to the model, in order
  std::optional<std::string> from_goal;                    // template plans only: its title as shown
  float similarity = 0;                                    // template plans only
};

// {"backend", "model", "tasks", "patterns_used", "from_goal"}: the core API's answer to a plan.
nlohmann::json to_json(const PlanResult& result);

// The fixed system text of every planning request.
std::string_view planner_prompt();

// "Goal: ...", "Details: ..." (when the description is not empty), then the "Already completed"
// and "Learned patterns" sections when they have entries.
std::string planner_user_prompt(std::string_view title, std::string_view description,
                                const std::vector<store::Task>& completed, const std::vector<store::Pattern>& patterns);

// Plans the goal. Without `replace` a goal that has tasks is refused ("goal {} already has
// tasks; use --replace to replan the unfinished ones"). With `replace` the unfinished tasks are
// removed only once a new plan has been made and checked, so a failed replan loses nothing.
// Fails with the store's, the routing's or "all LLM backends failed for plan:\n  ..." errors.
PlanResult plan_goal(store::Store& store, const llm::Llm& llm, std::string_view goal_id, bool replace);

}  // namespace qb::core::learn
