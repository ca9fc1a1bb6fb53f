// The background `qb memory` commands the hooks start detached: `worker --phase start|end` and
// `summarise-turn`. Run from a terminal they behave the same.
#pragma once

#include "cli/command.hpp"

namespace qb::cli::commands {

// Runs the memory worker; with team settings complete also logs the library line. Fails with the
// worker's error after the library step.
void memory_worker_command(const MemoryCommand::Worker& args);
// Summarises the new part of a transcript; a failure is logged, never returned.
void memory_summarise_turn_command(const MemoryCommand::SummariseTurn& args);

}  // namespace qb::cli::commands
