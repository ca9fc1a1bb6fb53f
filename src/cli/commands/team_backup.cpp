#include "cli/commands/team_backup.hpp"

#include "cli/commands/output.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "team/backup.hpp"

namespace qb::cli::commands {

namespace {

std::string utf8_path(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!is_utf8(text)) throw Error("path contains invalid UTF-8 characters");
  return text;
}

}  // namespace

void team_backup_command(const team::Teams& teams, const team::TeamSummary& team, const TeamCommand::Backup& args) {
  std::visit(
      [&](const auto& action) {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, BackupCommand::On>) {
          team::set_backup_dir(teams, team.id, action.dir.string());
          const auto written = team::backup_now(teams, team.id, true);
          outf("Backing up {} to {} (encrypted on this Mac).\n", team.name, action.dir.string());
          if (written) outf("First snapshot: {}\n", written->string());
          out("Keep the recovery key apart from the backup: `qb team backup key`.\n");
        } else if constexpr (std::is_same_v<Action, BackupCommand::Off>) {
          team::set_backup_dir(teams, team.id, std::nullopt);
          outf("Backup is off for {} on this device; snapshots already written stay.\n", team.name);
        } else if constexpr (std::is_same_v<Action, BackupCommand::Now>) {
          const auto written = team::backup_now(teams, team.id, true);
          if (written) outf("Wrote {}\n", written->string());
          else out("Nothing to write.\n");
        } else {
          outf("{}\n", team::team_backup_key(teams, team.id));
        }
      },
      args.action.value);
}

void team_restore_command(const team::Teams& teams, const TeamCommand::Restore& args, const std::string& member_name) {
  const team::RestoreOutcome outcome = team::restore_backup(teams, args.path.string(), args.key, member_name);
  const team::TeamSummary restored = team::team_summary(teams, outcome.team);
  if (outcome.new_team) {
    outf("Restored {} learning(s) into a new team {} with you as its admin. Invite your teammates again.\n",
         outcome.learnings, restored.name);
  } else {
    outf("Restored {} learning(s) into {}.\n", outcome.learnings, restored.name);
  }
}

nlohmann::json restore_report_json(const team::RestoreOutcome& outcome) {
  return nlohmann::json{{"team", outcome.team},
                        {"new_team", outcome.new_team},
                        {"learnings", outcome.learnings},
                        {"file", utf8_path(outcome.file)}};
}

nlohmann::json teams_restore_answer(const team::Teams& teams, const std::string& member_name, const std::string& path,
                                    const std::string& key, const TeamSummaryJson& summary_json) {
  const team::RestoreOutcome outcome = team::restore_backup(teams, path, key, member_name);
  nlohmann::json answer;
  answer["report"] = restore_report_json(outcome);
  answer["team"] = summary_json(team::team_summary(teams, outcome.team));
  return answer;
}

nlohmann::json teams_recovery_key_answer(const team::Teams& teams, const std::string& team) {
  return nlohmann::json{{"key", team::team_backup_key(teams, team)}};
}

nlohmann::json teams_backup_set_answer(const team::Teams& teams, const std::string& team,
                                       const std::optional<std::string>& dir, const TeamSummaryJson& summary_json) {
  const bool on = dir && !trim_white_space(*dir).empty();
  team::set_backup_dir(teams, team, on ? dir : std::nullopt);
  if (on) team::backup_now(teams, team, true);
  return nlohmann::json{{"team", summary_json(team::team_summary(teams, team))}};
}

nlohmann::json teams_backup_now_answer(const team::Teams& teams, const std::string& team,
                                       const TeamSummaryJson& summary_json) {
  const auto written = team::backup_now(teams, team, true);
  nlohmann::json answer;
  answer["file"] = written ? nlohmann::json(utf8_path(*written)) : nlohmann::json(nullptr);
  answer["team"] = summary_json(team::team_summary(teams, team));
  return answer;
}

}  // namespace qb::cli::commands
