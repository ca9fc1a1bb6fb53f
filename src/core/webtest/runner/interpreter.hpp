// One .side command at a time: variables put in, the native-app rules, the supported names, and
// the dispatch to the arm that serves each name (arms.hpp).
#pragma once

#include <array>
#include <string_view>

#include "core/webtest/runner/run_test.hpp"

namespace qb::core::webtest::runner {

// The supported command names, in the order the "unsupported command" message lists them.
extern const std::array<std::string_view, 68> kSupported;
// The names that need a web page.
extern const std::array<std::string_view, 15> kWebOnly;

// Runs one command; throws its failure.
void run_command(RunnerContext& context, const SideCommand& command);

}  // namespace qb::core::webtest::runner
