// `qb team cloud`: the team settings of the memory settings file that the team memory worker and
// the team library use, the worker's view of the member token and the team's members, and one
// library or team-settings command by name. Secrets come from standard input or the terminal.
#pragma once

#include "cli/command.hpp"
#include "platform/json/json.hpp"

namespace qb::cli::commands {

// Blocking (the settings file, the worker service): runs on the blocking pool.
void run_team_cloud_command(const CloudCommand& command);

// The six-line settings block of a team settings result.
std::string team_settings_text(const Json& result);

}  // namespace qb::cli::commands
