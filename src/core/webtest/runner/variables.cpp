/*
 * Turns stored values into text and puts them into a command, one variable at a time over the text
 * so far. A value containing `${other}` is therefore expanded only if `other` comes later in the
 * map's unspecified order.
 */
#include "core/webtest/runner/variables.hpp"

#include "platform/error.hpp"
#include "platform/json/dump.hpp"

namespace qb::core::webtest::runner {

std::string variable_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

std::string substitute_variables(const Variables& variables, std::string_view text) {
  std::string current(text);
  for (const auto& [name, value] : variables) {
    std::string pattern = "${" + name + "}";
    if (current.find(pattern) == std::string::npos) continue;
    std::string replacement = variable_text(value);
    std::string next;
    size_t from = 0;
    // The search stays in the old text while output goes to `next`, so a value containing its own
    // name cannot loop.
    for (size_t at; (at = current.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
      next.append(current, from, at - from);
      if (next.size() + replacement.size() > kSubstitutedLimit) fail("the text grows past 16 MiB when variables are put in");
      next += replacement;
    }
    next.append(current, from);
    if (next.size() > kSubstitutedLimit) fail("the text grows past 16 MiB when variables are put in");
    current = std::move(next);
  }
  return current;
}

}  // namespace qb::core::webtest::runner
