// The answers of the team commands that back up and restore (`teams_restore`,
// `teams_recovery_key`, `teams_backup_set`, `teams_backup_now`), each with the team's summary.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "team/backup_restore.hpp"
#include "team/store.hpp"

namespace qb::team {

// {"file", "learnings", "new_team", "team"}; "path contains invalid UTF-8 characters".
nlohmann::json restore_report_json(const RestoreOutcome& outcome);
// {"report", "team"}.
nlohmann::json teams_restore_answer(const Teams& teams, const std::string& member_name, const std::string& path,
                                    const std::string& key);
// {"key"}.
nlohmann::json teams_recovery_key_answer(const Teams& teams, const std::string& team);
// `dir`: the argument when it is a string. Blank or absent turns backup off; otherwise a first
// backup is written at once (its failure fails the command, the setting stays). {"team"}.
nlohmann::json teams_backup_set_answer(const Teams& teams, const std::string& team, const std::optional<std::string>& dir);
// {"file": the path written or null, "team"}.
nlohmann::json teams_backup_now_answer(const Teams& teams, const std::string& team);

}  // namespace qb::team
