// `qb team backup on/off/now/key` and `qb team restore`. The team dispatcher has already found
// the team and the member name; these print their results on standard output and throw the
// backup operations' errors unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "team/backup_restore.hpp"
#include "team/summary.hpp"

namespace qb::cli::commands {

// `team`: the team the command's `team` option means.
void team_backup_command(const team::Teams& teams, const team::TeamSummary& team, const TeamCommand::Backup& args);
// `member_name`: the name this device goes by should the team start again here.
void team_restore_command(const team::Teams& teams, const TeamCommand::Restore& args, const std::string& member_name);

}  // namespace qb::cli::commands
