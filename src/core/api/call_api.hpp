// The core command API: one entry, call_api, that runs a named operation with a JSON value of
// arguments against the task store and the LLM layer and answers a JSON object (keys sorted).
// Every host (desktop commands, phones, the microbrowser, `qb serve`) reaches the core here.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"

namespace qb::core::api {

// Runs operation `name` (exact, case-sensitive) with `args` (members of an object; any other
// value counts as no arguments). Fails with "unknown command {name quoted}", the operation's own
// messages, or the store's, file system's and LLM layer's errors unchanged. The caller gives the
// store connection to this call alone; plan_goal, complete_task and feedback wait for the model
// while using it.
nlohmann::json call_api(store::Store& store, const llm::Llm& llm, std::string_view name, const nlohmann::json& args);

// The same call's value as JSON text, the text dump_json writes of call_api's value, for hosts
// that send it on as text (`qb serve`): the listings of thousands of records write it without
// building the value.
std::string call_api_text(store::Store& store, const llm::Llm& llm, std::string_view name, const nlohmann::json& args);

}  // namespace qb::core::api
