// The run's variables in commands: the text of a stored value and `${name}` substitution.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/webtest/runner/run_test.hpp"

namespace qb::core::webtest::runner {

// The most a target or value may grow to by substitution: each variable can double a text, so
// a few commands could otherwise fill the memory.
inline constexpr size_t kSubstitutedLimit = 16u << 20;

// A JSON string's characters; any other value's compact JSON text (keys sorted).
std::string variable_text(const Json& value);

// Every "${name}" of a stored variable replaced by its text, one variable after another;
// unknown names stay. Fails with "the text grows past 16 MiB when variables are put in" when
// the result would pass kSubstitutedLimit.
std::string substitute_variables(const Variables& variables, std::string_view text);

}  // namespace qb::core::webtest::runner
