// `qb memory`: the handler of every memory subcommand. It loads the memory settings once and runs
// the chosen subcommand; the hook entry and the background jobs have handlers of their own.
#pragma once

#include "cli/command.hpp"

namespace qb::cli::commands {

void run_memory_command(const MemoryCommand& command);

}  // namespace qb::cli::commands
