// `qb memory hook EVENT`: what a coding agent's hooks run. The permission event answers the
// agent's permission request with Quillbarrow's grading.
#pragma once

#include "cli/command.hpp"

namespace qb::cli::commands {

void memory_hook_command(const MemoryCommand::Hook& args);

}  // namespace qb::cli::commands
