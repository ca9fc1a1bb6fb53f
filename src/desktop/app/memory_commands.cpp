/*
 * Answers reads and changes of the learning memory's settings by loading the configuration,
 * writing to the file it names, and building the reply from a fresh load, so the reply reflects
 * what was stored. A paired phone comes in through a smaller table over the same reply functions,
 * with lenient argument reading. Starting and stopping the memory stack is handed to threads of
 * the caller's group, and a failed stop ends up in the memory log.
 */
#include "desktop/app/memory_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "desktop/app/agent_memory.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/usage_summary.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/knowledge/view.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/maintain/upkeep.hpp"
#include "memory/settings/agent_features.hpp"
#include "memory/settings/env_file.hpp"
#include "memory/stack/stack.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/named_table.hpp"

namespace qb::desktop::app {

namespace settings = memory::settings;

namespace {

// Set in this process's environment (any value, the empty one included): it then wins over .env.
bool overridden(std::string_view variable) { return std::getenv(std::string(variable).c_str()) != nullptr; }

// Every name but `research_reuse` yields the summary model, so a further entry in
// memory_setting_choices needs its own branch here.
std::string current_value(const settings::MemoryConfig& config, std::string_view name) {
  if (name == "research_reuse") return std::string(word(config.research_reuse));
  return config.summary_model;
}

}  // namespace

Json memory_settings_reply() {
  auto config = settings::load_memory_config();
  Json reply = Json::object();
  for (const auto& choice : settings::memory_setting_choices()) {
    Json values = Json::array();
    for (auto value : choice.values) values.push_back(value);
    reply[std::string(choice.name)] = {{"env", choice.key},
                                       {"overridden", overridden(choice.key)},
                                       {"value", current_value(config, choice.name)},
                                       {"values", std::move(values)}};
  }
  return reply;
}

Json memory_set(const std::string& name, const std::string& value) {
  // Loaded first to learn the file's path, so settings that cannot be loaded fail the change
  // before anything is written.
  auto config = settings::load_memory_config();
  settings::set_memory_setting(config.env_path, name, value);
  return memory_settings_reply();
}

Json agent_features_reply() {
  auto config = settings::load_memory_config();
  Json variables = Json::array();
  // Walks the whole enum, so a new feature is covered without a change here. The list collects
  // variable names, not feature keys.
  for (const auto& entry : enum_entries<settings::AgentFeature>()) {
    std::string variable = settings::agent_feature_env(entry.value);
    if (overridden(variable)) variables.push_back(variable);
  }
  return {{"features", settings::agent_features_list(config.features_off)}, {"overridden", std::move(variables)}};
}

Json agent_set_feature(const std::optional<session::live::SessionManager>& manager, const std::string& name,
                       bool on) {
  // Parsed before anything else, so an unknown name throws with the file and the sessions
  // untouched.
  auto feature = settings::parse_agent_feature(name);
  auto config = settings::load_memory_config();
  // Saved before the sessions are updated: the two calls below receive only the manager, not the
  // new switch.
  settings::save_agent_features(config.env_path, {{feature, on}});
  if (manager) {
    apply_memory_to_sessions(*manager);
    apply_agent_instructions(*manager);
  }
  return agent_features_reply();
}

Json knowledge_reply() {
  auto config = settings::load_memory_config();
  // Opening the ledger stays outside the `try`, so a ledger that cannot be opened fails the call,
  // while failed upkeep still lets the overview be answered.
  auto ledger = memory::ledger::open_ledger(settings::ledger_path(config));
  try {
    memory::maintain::run_upkeep(ledger);
  } catch (const std::exception& e) {
    memory::io::memory_log(config, "knowledge: upkeep: " + chain_text(e));
  }
  return memory::knowledge::knowledge_view(ledger);
}

namespace {

// This adapter and the two after it drop the arguments, giving the reply functions the one
// signature the table holds.
Json usage_call(const Json&) { return usage_summary(); }
Json knowledge_call(const Json&) { return knowledge_reply(); }
Json memory_settings_call(const Json&) { return memory_settings_reply(); }

// A missing `name` or `value`, or one of another kind, is the empty text.
Json memory_set_call(const Json& json_args) {
  const Arguments args(json_args, kOptionalArguments);
  return memory_set(args.optional_text("name").value_or(""), args.optional_text("value").value_or(""));
}

using MemoryCall = Json (*)(const Json& args);

constexpr NamedEntry<MemoryCall> kMemoryCalls[] = {
    {"usage", usage_call},
    {"knowledge", knowledge_call},
    {"memory_set", memory_set_call},
    {"memory_settings", memory_settings_call},
};

}  // namespace

Json learning_memory_call(const std::string& name, const Json& args) {
  const MemoryCall* run = find_named(kMemoryCalls, name);
  if (!run) throw Error("`" + name + "` is not a learning-memory call");
  return (*run)(args);
}

// Nobody waits for this thread's result, so a failure is logged here rather than passed on.
void stop_memory_stack(const settings::MemoryConfig& config) {
  try {
    memory::stack::stack_down(config);
  } catch (const std::exception& e) {
    memory::io::memory_log(config, "stack down: " + chain_text(e));
  }
}

void launch_memory_stack(async::ThreadGroup& threads) { spawn_or_abort(threads, start_memory_stack); }

void switch_memory_stack(async::ThreadGroup& threads, bool on) {
  if (on) {
    launch_memory_stack(threads);
    return;
  }
  // Loaded on the calling thread, so a settings error reaches the caller instead of ending on the
  // new thread. The lambda takes its own copy, since this function may return before the thread
  // uses it.
  const settings::MemoryConfig config = settings::load_memory_config();
  spawn_or_abort(threads, [config] { stop_memory_stack(config); });
}

}  // namespace qb::desktop::app
