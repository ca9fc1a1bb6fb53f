// The desktop's view of the learning memory: its two changeable settings, the agent feature
// switches, the knowledge overview, and the dispatcher through which a paired phone reaches the
// same reads. Nothing here keeps state: each call reads the settings file anew, so a change made
// on the command line shows in the next reply.
#pragma once

#include <optional>
#include <string>

#include "memory/settings/config.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/json/json.hpp"
#include "session/live/registry.hpp"

namespace qb::desktop::app {

// `memory_settings`: {"research_reuse"|"summary_model": {"env", "overridden", "value", "values"}}.
Json memory_settings_reply();

// `memory_set`: saves one setting into the memory's .env file (names and values compared
// exactly), then answers memory_settings_reply(). Errors: the settings' loader, "unknown memory
// setting `{}`", "`{}` is not a value for {} ({})", the file's.
Json memory_set(const std::string& name, const std::string& value);

// `agent_features`: {"features": [{"description","key","name","on"} x10], "overridden": [variable, ...]}.
Json agent_features_reply();

// `agent_set_feature`: saves one switch, applies it to the coding agents of `manager` (when
// given), then answers agent_features_reply(); the command then switches the graph-memory stack
// for `memory_graph` (switch_memory_stack). Errors: "unknown agent feature `{}` (one of: {})", the
// settings' loader, the file's.
Json agent_set_feature(const std::optional<session::live::SessionManager>& manager, const std::string& name,
                       bool on);

// `knowledge`: one upkeep pass (its failure only goes to the memory log), then the knowledge
// overview of the ledger.
Json knowledge_reply();

// A paired phone's learning-memory request: "usage", "knowledge", "memory_set" (args `name` and
// `value`, anything but a text counting as ""), "memory_settings"; any other name fails
// "`{}` is not a learning-memory call".
Json learning_memory_call(const std::string& name, const Json& args);

// Thread body: stops the graph-memory stack; a failure goes to the memory log ("stack down: {}").
void stop_memory_stack(const memory::settings::MemoryConfig& settings);

// Starts start_memory_stack on a thread of `threads`.
void launch_memory_stack(async::ThreadGroup& threads);
// Starts (launch_memory_stack) or stops (stop_memory_stack) the graph-memory stack on a thread of
// `threads`, without waiting.
void switch_memory_stack(async::ThreadGroup& threads, bool on);

}  // namespace qb::desktop::app
