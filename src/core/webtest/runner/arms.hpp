// The arms of the command interpreter, one per command or family of commands, and what they
// share; the interpreter's table (interpreter.cpp) names the arm of each command.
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

using Arm = void (*)(const CommandCall& call);

// Driving the page or the app (element_actions.cpp).
void open_page(const CommandCall& call);
void click_target(const CommandCall& call);
void double_click_target(const CommandCall& call);
void hover_target(const CommandCall& call);
void type_into(const CommandCall& call);
void send_keys(const CommandCall& call);
void select_option(const CommandCall& call);
void check_box(const CommandCall& call);
void uncheck_box(const CommandCall& call);
void submit_form(const CommandCall& call);
void resize_window(const CommandCall& call);
void pause_run(const CommandCall& call);

// Variables and scripts (variable_commands.cpp).
void store_literal(const CommandCall& call);
void store_text(const CommandCall& call);
void store_value(const CommandCall& call);
void store_attribute(const CommandCall& call);
void store_title(const CommandCall& call);
void store_xpath_count(const CommandCall& call);
void echo_text(const CommandCall& call);
void check_variable(const CommandCall& call);
void run_script(const CommandCall& call);
void run_async_script(const CommandCall& call);

// The assert/verify checks and the waits (checks.cpp); a "Not" in the name turns the check.
void check_text(const CommandCall& call);
void check_title(const CommandCall& call);
void check_present(const CommandCall& call);
void check_value(const CommandCall& call);
void check_checked(const CommandCall& call);
void check_editable(const CommandCall& call);
void check_selected(const CommandCall& call);
void wait_for_text(const CommandCall& call);
void wait_for_presence(const CommandCall& call);
void wait_for_state(const CommandCall& call);

// The phone commands (touch.cpp): a swipe or scroll in the direction its name gives.
void swipe_toward(const CommandCall& call);
void go_back(const CommandCall& call);
void hide_keyboard(const CommandCall& call);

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
