// `qb agent`: lists the agent feature switches (what agent sessions do) and saves them on or off
// in the memory settings file.
#pragma once

#include "cli/command.hpp"
#include "memory/settings/config.hpp"

namespace qb::cli::commands {

void agent_command(const Commands::Agent& args);

// The switches in force: as indented JSON, or one line per feature and the where-saved hint.
void print_agent_features(const memory::settings::MemoryConfig& settings, bool as_json);

}  // namespace qb::cli::commands
