// `qb memory hook EVENT [--plain] [--antigravity]`: what a coding agent's hooks run. The payload
// comes on standard input; at most one answer line goes to standard output in the agent's dialect
// (Claude Code, Kiro's plain text, Antigravity). Nothing is ever written to standard error and the
// command always succeeds: every failure goes to memory.log.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "memory/settings/config.hpp"

namespace qb::cli::commands {

// The answer line (with its line feed) for the payload text (read with hooks::read_hook_payload),
// or "" when nothing is to be printed.
std::string run_hook(const memory::settings::MemoryConfig& config, HookEvent event, bool plain, bool antigravity,
                     std::string_view text);

// Reads standard input, prints the answer and ends the process at once with status 0, so that
// threads still running (a recall's graph call) never meet static destructors.
[[noreturn]] void memory_hook_command(const MemoryCommand::Hook& args);

}  // namespace qb::cli::commands
