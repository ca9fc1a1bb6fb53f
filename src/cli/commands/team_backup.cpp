/*
 * Turns a parsed backup or restore command into calls on the team library and prints what came
 * back. The backup command visits the action variant and picks its branch by type at compile time;
 * restore makes a single call and words its message from the outcome. Errors are not caught here,
 * so a message appears only once the call it reports has returned.
 */
#include "cli/commands/team_backup.hpp"

#include "cli/commands/output.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "team/backup.hpp"

namespace qb::cli::commands {

void team_backup_command(const team::Teams& teams, const team::TeamSummary& team, const TeamCommand::Backup& args) {
  std::visit(
      [&](const auto& action) {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, BackupCommand::On>) {
          team::set_backup_dir(teams, team.id, action.dir.string());
          // backup_now is given no folder, so the folder has to be set first. Without a snapshot
          // path in the result, the "First snapshot" line is left out.
          const auto written = team::backup_now(teams, team.id, true);
          outf("Backing up {} to {} (encrypted on this computer).\n", printable(team.name), action.dir.string());
          if (written) outf("First snapshot: {}\n", written->string());
          out("Keep the recovery key apart from the backup: `qb team backup key`.\n");
        } else if constexpr (std::is_same_v<Action, BackupCommand::Off>) {
          team::set_backup_dir(teams, team.id, std::nullopt);
          outf("Backup is off for {} on this device; snapshots already written stay.\n", printable(team.name));
        } else if constexpr (std::is_same_v<Action, BackupCommand::Now>) {
          const auto written = team::backup_now(teams, team.id, true);
          if (written) outf("Wrote {}\n", written->string());
          else out("Nothing to write.\n");
        } else {
          // Takes any alternative without a branch above, so a new action needs its own branch or
          // it would print the key.
          outf("{}\n", team::team_backup_key(teams, team.id));
        }
      },
      args.action.value);
}

void team_restore_command(const team::Teams& teams, const TeamCommand::Restore& args, const std::string& member_name) {
  // The name comes with the outcome: reading the team back would check every entry of its log
  // once more.
  const team::RestoreOutcome outcome = team::restore_backup(teams, args.path.string(), args.key, member_name);
  if (outcome.new_team) {
    outf("Restored {} learning(s) into a new team {} with you as its admin. Invite your teammates again.\n",
         outcome.learnings, printable(outcome.name));
  } else {
    outf("Restored {} learning(s) into {}.\n", outcome.learnings, printable(outcome.name));
  }
}

}  // namespace qb::cli::commands
