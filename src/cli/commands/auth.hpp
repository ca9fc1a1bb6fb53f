// `qb auth`: the Anthropic API key kept in the OS keyring: store it (read from standard input,
// or prompted without echo on a terminal), remove it, and say where the key in use comes from.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace qb::cli::commands {

void auth_command(const AuthCommand& action);

// The key with surrounding white space removed; refused unless it carries the key prefix.
std::string checked_api_key(std::string_view text);

}  // namespace qb::cli::commands
