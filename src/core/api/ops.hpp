// The operations behind call_api, one function each, grouped by file: goals and tasks
// (goal_ops.cpp), planning (plan_ops.cpp), completion and feedback (learn_ops.cpp), patterns
// (pattern_ops.cpp), test runs and screenshots (webtest_ops.cpp).
#pragma once

#include <nlohmann/json.hpp>

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"

namespace qb::core::api {

using nlohmann::json;

json today(Store& store, const json& args);
json goals(Store& store, const json& args);
json status(Store& store, const Llm& llm, const json& args);
json add_goal(Store& store, const json& args);
json add_task(Store& store, const json& args);
json set_status(Store& store, const json& args);
json update_task(Store& store, const json& args);
json task_history(Store& store, const json& args);
json set_goal_status(Store& store, const json& args);

json plan_goal(Store& store, const Llm& llm, const json& args);

json complete_task(Store& store, const Llm& llm, const json& args);
json feedback(Store& store, const Llm& llm, const json& args);

json patterns(Store& store, const json& args);
json edit_pattern(Store& store, const json& args);
json pattern_action(Store& store, const json& args);

json test_runs(Store& store, const json& args);
json screenshot(const json& args);

}  // namespace qb::core::api
