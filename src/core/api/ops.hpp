// The operations behind call_api, one function each, grouped by file: goals and tasks
// (goal_ops.cpp), planning (plan_ops.cpp), completion and feedback (learn_ops.cpp), patterns
// (pattern_ops.cpp), test runs and screenshots (webtest_ops.cpp).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"

namespace qb::core::api {

using nlohmann::json;

json today(store::Store& store, const json& args);
// today's value as its JSON text, written without building it.
std::string today_text(store::Store& store, const json& args);
json goals(store::Store& store, const json& args);
// goals' value as its JSON text, written without building it.
std::string goals_text(store::Store& store, const json& args);
json status(store::Store& store, const llm::Llm& llm, const json& args);
json add_goal(store::Store& store, const json& args);
json add_task(store::Store& store, const json& args);
json set_status(store::Store& store, const json& args);
json update_task(store::Store& store, const json& args);
json task_history(store::Store& store, const json& args);
json set_goal_status(store::Store& store, const json& args);

json plan_goal(store::Store& store, const llm::Llm& llm, const json& args);

json complete_task(store::Store& store, const llm::Llm& llm, const json& args);
json feedback(store::Store& store, const llm::Llm& llm, const json& args);

json patterns(store::Store& store, const json& args);
json edit_pattern(store::Store& store, const json& args);
json pattern_action(store::Store& store, const json& args);

json test_runs(store::Store& store, const json& args);
json screenshot(const json& args);

}  // namespace qb::core::api
