// One .side command at a time: variables put in, the native-app rules, the supported names, and
// the dispatch to the arm that serves each name (arms.hpp).
#pragma once

#include <string_view>
#include <vector>

#include "core/webtest/runner/run_test.hpp"

namespace qb::core::webtest::runner {

// The supported command names, in the order the "unsupported command" message lists them.
std::vector<std::string_view> supported_commands();
bool is_supported_command(std::string_view name);

// Runs one command; throws its failure.
void run_command(RunnerContext& context, const SideCommand& command);

}  // namespace qb::core::webtest::runner
