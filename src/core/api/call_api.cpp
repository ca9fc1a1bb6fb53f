#include "core/api/call_api.hpp"

#include <array>
#include <utility>

#include "core/api/args.hpp"
#include "core/api/ops.hpp"
#include "platform/error.hpp"

namespace qb::core::api {

namespace {

using Handler = nlohmann::json (*)(store::Store&, const llm::Llm&, const nlohmann::json&);

template <nlohmann::json (*F)(store::Store&, const nlohmann::json&)>
nlohmann::json store_only(store::Store& s, const llm::Llm&, const nlohmann::json& a) {
  return F(s, a);
}

nlohmann::json screenshot_op(store::Store&, const llm::Llm&, const nlohmann::json& a) { return screenshot(a); }

constexpr std::array<std::pair<std::string_view, Handler>, 17> kOperations = {{
    {"today", store_only<today>},
    {"goals", store_only<goals>},
    {"status", status},
    {"add_goal", store_only<add_goal>},
    {"add_task", store_only<add_task>},
    {"feedback", feedback},
    {"patterns", store_only<patterns>},
    {"plan_goal", plan_goal},
    {"test_runs", store_only<test_runs>},
    {"set_status", store_only<set_status>},
    {"screenshot", screenshot_op},
    {"update_task", store_only<update_task>},
    {"task_history", store_only<task_history>},
    {"edit_pattern", store_only<edit_pattern>},
    {"complete_task", complete_task},
    {"pattern_action", store_only<pattern_action>},
    {"set_goal_status", store_only<set_goal_status>},
}};

Handler find(std::string_view name) {
  for (const auto& [n, h] : kOperations)
    if (n == name) return h;
  return nullptr;
}

}  // namespace

nlohmann::json call_api(store::Store& store, const llm::Llm& llm, std::string_view name, const nlohmann::json& args) {
  Handler h = find(name);
  if (!h) fail("unknown command {}", quote_name(name));
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  return h(store, llm, args.is_object() ? args : kNoArgs);
}

}  // namespace qb::core::api
