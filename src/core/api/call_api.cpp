/*
 * Finds an operation by name in a constant table and runs it through one shared function
 * signature, so there is no branch per command. call_api_text first tries a smaller table of
 * operations that write their own text and otherwise serializes call_api's answer, so an unknown
 * name fails in call_api for both. Both entries pass the arguments through object_or_none, so an
 * operation receives an object whatever the caller sent.
 */
#include "core/api/call_api.hpp"

#include "core/api/args.hpp"
#include "core/api/ops.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/named_table.hpp"

namespace qb::core::api {

namespace {

using Handler = nlohmann::json (*)(store::Store&, const llm::Llm&, const nlohmann::json&);

// The wrapped operation is a template argument, so each instantiation is an ordinary function
// whose address fits the Handler table.
template <nlohmann::json (*F)(store::Store&, const nlohmann::json&)>
nlohmann::json store_only(store::Store& s, const llm::Llm&, const nlohmann::json& a) {
  return F(s, a);
}

nlohmann::json screenshot_op(store::Store&, const llm::Llm&, const nlohmann::json& a) { return screenshot(a); }

constexpr NamedEntry<Handler> kOperations[] = {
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
};

// The operations with a text form of their own.
using TextHandler = std::string (*)(store::Store&, const nlohmann::json&);
// A name listed here needs a kOperations entry with the same value, or the two entries would
// answer differently.
constexpr NamedEntry<TextHandler> kTextOperations[] = {
    {"today", today_text},
    {"goals", goals_text},
};

const nlohmann::json& object_or_none(const nlohmann::json& args) {
  // Static because a reference to it is returned and must outlive the call.
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  return args.is_object() ? args : kNoArgs;
}

}  // namespace

std::string call_api_text(store::Store& store, const llm::Llm& llm, std::string_view name, const nlohmann::json& args) {
  if (const TextHandler* run = find_named(kTextOperations, name)) return (*run)(store, object_or_none(args));
  return dump_json(call_api(store, llm, name, args));
}

nlohmann::json call_api(store::Store& store, const llm::Llm& llm, std::string_view name, const nlohmann::json& args) {
  const Handler* run = find_named(kOperations, name);
  if (!run) fail("unknown command {}", quote_name(name));
  return (*run)(store, llm, object_or_none(args));
}

}  // namespace qb::core::api
