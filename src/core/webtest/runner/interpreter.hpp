// One .side command at a time: variables put in, the native-app rules, the supported names and
// their arms, and the two mechanisms the arms share (the element loop and the presence probe).
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "core/webtest/runner/locators.hpp"
#include "core/webtest/runner/run_test.hpp"
#include "core/webtest/runner/timing.hpp"

namespace qb::core::webtest::runner {

// The supported command names, in the order the "unsupported command" message lists them.
extern const std::array<std::string_view, 68> kSupported;
// The names that need a web page.
extern const std::array<std::string_view, 15> kWebOnly;

// Runs one command; throws its failure.
void run_command(RunnerContext& context, const SideCommand& command);

// The element loop: looks the element up and runs `op(element)`; a retryable element error
// repeats both after 100 ms until the implicit wait has passed; a lookup failure ends it at once.
template <typename Op>
auto read_with_retry(RunnerContext& context, const SideCommand& command, std::string_view target, Op&& op)
    -> decltype(op(std::string())) {
  auto deadline = deadline_after(context.implicit_wait);
  for (;;) {
    std::string element = locate_element(context, target, command);
    try {
      return op(element);
    } catch (const std::exception& e) {
      if (!is_retryable_element_error(e) || !before(deadline)) throw;
    }
    poll_sleep();
  }
}

// Whether anything matches the target itself (no alternatives, no waiting).
bool presence_probe(RunnerContext& context, std::string_view target);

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
std::string resolve_url(std::string_view base, std::string_view target);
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
