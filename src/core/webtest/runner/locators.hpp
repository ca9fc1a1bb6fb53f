// Locators of .side commands (css=, xpath=, id=, a bare word ...) as find strategies, the
// lookup of one command's element with its alternative locators until the implicit wait passes,
// and the two mechanisms the command arms build on it (the element loop and the presence probe).
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/webtest/runner/run_test.hpp"
#include "core/webtest/runner/timing.hpp"

namespace qb::core::webtest::runner {

struct Locator {
  std::string strategy;  // "css selector", "xpath", "id", ..., "-ios class chain"
  std::string selector;
  bool operator==(const Locator&) const = default;
};

// Never fails: every text is some locator; the server refuses an unusable one.
Locator parse_locator(std::string_view text, bool native);

// [name="value"] with backslashes and double quotes of the value escaped.
std::string attribute_selector(std::string_view name, std::string_view value);

// The element of `target` (already substituted), else of the command's alternatives, tried in
// passes until the implicit wait has passed. "element {} not found" over the last miss, or
// "invalid locator {}" over any other find failure (unchanged once a link run has closed).
std::string locate_element(RunnerContext& context, std::string_view target, const SideCommand& command);

// A WebDriver error "no such element", "stale element reference", "element not interactable"
// or "element click intercepted": the element may still come.
bool is_retryable_element_error(const std::exception& error);

// On an iOS session the switch inside `element`, else the element itself; never fails.
std::string ios_switch_element(const WdSession& session, const std::string& element);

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

}  // namespace qb::core::webtest::runner
