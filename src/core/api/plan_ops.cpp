// plan_goal: the planner's own road (template or model, with its full plan check), never
// replacing an existing plan.
#include "core/api/args.hpp"
#include "core/api/ops.hpp"
#include "core/learn/planner.hpp"

namespace qb::core::api {

json plan_goal(store::Store& store, const llm::Llm& llm, const json& args) {
  const std::string goal_id = required_text_arg(args, "goal_id");
  return to_json(core::learn::plan_goal(store, llm, goal_id, false));
}

}  // namespace qb::core::api
