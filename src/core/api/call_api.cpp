#include "core/api/call_api.hpp"

#include <array>
#include <utility>

#include "core/api/args.hpp"
#include "core/api/ops.hpp"
#include "platform/error.hpp"

namespace qb::core {

namespace {

using Handler = nlohmann::json (*)(Store&, const Llm&, const nlohmann::json&);

template <nlohmann::json (*F)(Store&, const nlohmann::json&)>
nlohmann::json store_only(Store& s, const Llm&, const nlohmann::json& a) {
  return F(s, a);
}

nlohmann::json screenshot_op(Store&, const Llm&, const nlohmann::json& a) { return api::screenshot(a); }

constexpr std::array<std::pair<std::string_view, Handler>, 17> kOperations = {{
    {"today", store_only<api::today>},
    {"goals", store_only<api::goals>},
    {"status", api::status},
    {"add_goal", store_only<api::add_goal>},
    {"add_task", store_only<api::add_task>},
    {"feedback", api::feedback},
    {"patterns", store_only<api::patterns>},
    {"plan_goal", api::plan_goal},
    {"test_runs", store_only<api::test_runs>},
    {"set_status", store_only<api::set_status>},
    {"screenshot", screenshot_op},
    {"update_task", store_only<api::update_task>},
    {"task_history", store_only<api::task_history>},
    {"edit_pattern", store_only<api::edit_pattern>},
    {"complete_task", api::complete_task},
    {"pattern_action", store_only<api::pattern_action>},
    {"set_goal_status", store_only<api::set_goal_status>},
}};

Handler find(std::string_view name) {
  for (const auto& [n, h] : kOperations)
    if (n == name) return h;
  return nullptr;
}

}  // namespace

nlohmann::json call_api(Store& store, const Llm& llm, std::string_view name, const nlohmann::json& args) {
  Handler h = find(name);
  if (!h) fail("unknown command {}", api::quote_name(name));
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  return h(store, llm, args.is_object() ? args : kNoArgs);
}

}  // namespace qb::core
