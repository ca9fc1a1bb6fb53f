// The background `qb memory` commands the hooks start detached: `worker --phase start|end` and
// `summarise-turn`. Run from a terminal they behave the same.
#pragma once

#include "cli/command.hpp"
#include "memory/hooks/spawn.hpp"

namespace qb::cli::commands {

inline memory::hooks::WorkerPhase worker_phase(Phase phase) {
  return phase == Phase::start ? memory::hooks::WorkerPhase::start : memory::hooks::WorkerPhase::end;
}

// Runs the memory worker; with team settings complete also logs the library line. Fails with the
// worker's error after the library step.
void memory_worker_command(const MemoryCommand::Worker& args);
// Summarises the new part of a transcript; a failure is logged, never returned.
void memory_summarise_turn_command(const MemoryCommand::SummariseTurn& args);

}  // namespace qb::cli::commands
