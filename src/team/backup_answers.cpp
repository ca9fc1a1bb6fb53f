/*
 * Builds the JSON answers of the team restore, recovery key and backup commands. Each calls the
 * matching team function and lets its errors pass to the caller; a team summary is read last, so
 * it shows what the command changed.
 */
#include "team/backup_answers.hpp"

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "team/backup.hpp"
#include "team/commands.hpp"
#include "team/summary.hpp"

namespace qb::team {

namespace {

// Refuses a path that isn't valid UTF-8, since the JSON library throws when it serialises such a
// string.
std::string utf8_path(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!is_utf8(text)) throw Error("path contains invalid UTF-8 characters");
  return text;
}

}  // namespace

nlohmann::json restore_report_json(const RestoreOutcome& outcome) {
  return nlohmann::json{{"team", outcome.team},
                        {"new_team", outcome.new_team},
                        {"learnings", outcome.learnings},
                        {"file", utf8_path(outcome.file)}};
}

nlohmann::json teams_restore_answer(const Teams& teams, const std::string& member_name, const std::string& path,
                                    const std::string& key) {
  const RestoreOutcome outcome = restore_backup(teams, path, key, member_name);
  nlohmann::json answer;
  answer["report"] = restore_report_json(outcome);
  answer["team"] = team_summary_json(team_summary(teams, outcome.team));
  return answer;
}

nlohmann::json teams_recovery_key_answer(const Teams& teams, const std::string& team) {
  return nlohmann::json{{"key", team_backup_key(teams, team)}};
}

nlohmann::json teams_backup_set_answer(const Teams& teams, const std::string& team, const std::optional<std::string>& dir) {
  // Only the blank test trims: the folder text goes on to set_backup_dir as it was given.
  const bool on = dir && !trim_white_space(*dir).empty();
  set_backup_dir(teams, team, on ? dir : std::nullopt);
  // The setting is saved first because backup_now loads the team file and throws when backup is
  // off there.
  if (on) backup_now(teams, team, true);
  return nlohmann::json{{"team", team_summary_json(team_summary(teams, team))}};
}

nlohmann::json teams_backup_now_answer(const Teams& teams, const std::string& team) {
  const auto written = backup_now(teams, team, true);
  nlohmann::json answer;
  answer["file"] = written ? nlohmann::json(utf8_path(*written)) : nlohmann::json(nullptr);
  // Read after the backup, which records its outcome in the team's settings.
  answer["team"] = team_summary_json(team_summary(teams, team));
  return answer;
}

}  // namespace qb::team
