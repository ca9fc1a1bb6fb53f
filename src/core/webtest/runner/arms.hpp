// The arms of the command interpreter, one per group of commands, and what they share; the
// interpreter (interpreter.hpp) hands each command to its arm.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/webtest/runner/locators.hpp"
#include "core/webtest/runner/run_test.hpp"
#include "core/webtest/runner/timing.hpp"

namespace qb::core::webtest::runner {

// What each arm receives: the command as written and its substituted texts.
struct CommandCall {
  RunnerContext& context;
  const SideCommand& command;
  const std::string& name;
  const std::string& target;
  const std::string& value;
};

// The arms, by the group of commands they serve.
void run_element_action(const CommandCall& call);
void run_check(const CommandCall& call);
void run_variable_command(const CommandCall& call);
void run_touch_command(const CommandCall& call);

// Shared by the arms.
bool element_checked(const WdSession& session, const std::string& element, bool native);
std::string collapse_whitespace(std::string_view text);

// Pure pieces of the arms, open for tests.
std::string expand_keys(std::string_view text);
Locator option_locator(std::string_view value);
// The time limit of a waitForElement command: whole milliseconds, else 15 s.
std::chrono::milliseconds wait_limit(std::string_view value);
// Pixels of a swipe: empty gives `fallback`; "N%" of `extent`; else a whole number.
int64_t parse_distance(std::string_view text, std::optional<int64_t> extent, int64_t fallback);
struct ScriptTarget {
  std::string script;
  Json args = Json::array();
};
ScriptTarget parse_script_target(std::string_view target);

}  // namespace qb::core::webtest::runner
