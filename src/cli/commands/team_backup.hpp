// `qb team backup on/off/now/key` and `qb team restore`, and the answers of the team commands
// that back up and restore (`teams_backup_set`, `teams_backup_now`, `teams_recovery_key`,
// `teams_restore`). The team dispatcher has already found the team and the member name; these
// print their results on standard output and throw the backup operations' errors unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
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

// {"file", "learnings", "new_team", "team"}; "path contains invalid UTF-8 characters".
nlohmann::json restore_report_json(const team::RestoreOutcome& outcome);

// The answers, each with the team's summary as the dispatcher writes it.
using TeamSummaryJson = std::function<nlohmann::json(const team::TeamSummary&)>;
// {"report", "team"}.
nlohmann::json teams_restore_answer(const team::Teams& teams, const std::string& member_name, const std::string& path,
                                    const std::string& key, const TeamSummaryJson& summary_json);
// {"key"}.
nlohmann::json teams_recovery_key_answer(const team::Teams& teams, const std::string& team);
// `dir`: the argument when it is a string. Blank or absent turns backup off; otherwise a first
// backup is written at once (its failure fails the command, the setting stays). {"team"}.
nlohmann::json teams_backup_set_answer(const team::Teams& teams, const std::string& team,
                                       const std::optional<std::string>& dir, const TeamSummaryJson& summary_json);
// {"file": the path written or null, "team"}.
nlohmann::json teams_backup_now_answer(const team::Teams& teams, const std::string& team,
                                       const TeamSummaryJson& summary_json);

}  // namespace qb::cli::commands
