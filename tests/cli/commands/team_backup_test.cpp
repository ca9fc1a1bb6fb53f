/*
 * Checks team backup and restore at two levels: the texts the commands print, and the JSON answers
 * of the team API. Both tests create the team Crew on one device, turn backup on into a "drive"
 * folder, write a second snapshot and restore with the recovery key on a fresh device. The devices
 * share nothing but that folder and the key. The order of steps matters, because the number of
 * snapshots and the newest file follow from the calls before.
 */
#include "cli/commands/team_backup.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "team/backup.hpp"
#include "team/backup_answers.hpp"
#include "team/commands.hpp"
#include "team/membership.hpp"
#include "team/summary.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::cli::commands {
namespace {

namespace fs = std::filesystem;

// Stands for one computer with a team store of its own. `dir` must stay declared before `teams`,
// which is opened inside it and is released first.
struct BackupCliDevice {
  testing::TempDir dir;
  std::shared_ptr<team::Teams> teams = team::open_teams(dir.path(), dir.path() / "ledger.db");
};

// Returns what `body` prints. googletest allows one capture of standard output at a time, so the
// capture is ended even when `body` throws, before the exception goes on to the caller.
template <typename F>
std::string backup_cli_output(F&& body) {
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    std::fflush(stdout);
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TeamCommand::Backup backup_cli_args(BackupCommand action) { return TeamCommand::Backup{std::move(action), std::nullopt}; }

TEST(TeamBackupCommands, PrintTheirTexts) {
  BackupCliDevice a, fresh;
  const team::TeamSummary crew = team::create_team(*a.teams, "Crew", "Ann");
  const fs::path dir = a.dir.path() / "drive";

  const std::string on = backup_cli_output([&] { team_backup_command(*a.teams, crew, backup_cli_args({BackupCommand::On{dir}})); });
  const fs::path first = team::load_team(*a.teams, crew.id).backup->dir;
  ASSERT_EQ(first, dir);
  const std::string key = team::team_backup_key(*a.teams, crew.id);
  // Lists the folder anew on each call. The check of "Wrote" below takes the last path as the
  // newest, so it relies on snapshot names that sort in the order of writing.
  const auto written = [&] {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  };
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(on, fmt::format("Backing up Crew to {} (encrypted on this computer).\nFirst snapshot: {}\n"
                            "Keep the recovery key apart from the backup: `qb team backup key`.\n",
                            dir.string(), written()[0].string()));
  const std::string now = backup_cli_output([&] { team_backup_command(*a.teams, crew, backup_cli_args({BackupCommand::Now{}})); });
  EXPECT_EQ(now, fmt::format("Wrote {}\n", written().back().string()));
  EXPECT_EQ(backup_cli_output([&] { team_backup_command(*a.teams, crew, backup_cli_args({BackupCommand::Key{}})); }),
            key + "\n");

  // The device that already has the team gets the learnings back into it, none here. The fresh
  // device below has no such team, so a new one is made with the person restoring as admin.
  EXPECT_EQ(backup_cli_output([&] { team_restore_command(*a.teams, TeamCommand::Restore{dir, key, {}}, "Ann"); }),
            "Restored 0 learning(s) into Crew.\n");
  EXPECT_EQ(backup_cli_output([&] { team_restore_command(*fresh.teams, TeamCommand::Restore{dir, key, {}}, "Nat"); }),
            "Restored 0 learning(s) into a new team Crew with you as its admin. Invite your teammates again.\n");

  EXPECT_EQ(backup_cli_output([&] { team_backup_command(*a.teams, crew, backup_cli_args({BackupCommand::Off{}})); }),
            "Backup is off for Crew on this device; snapshots already written stay.\n");
  // Two snapshots, one from turning backup on and one from `Now`: the restores, the key and
  // turning it off wrote none.
  EXPECT_EQ(written().size(), 2u);
  EXPECT_EQ(testing::error_of([&] { team_backup_command(*a.teams, crew, backup_cli_args({BackupCommand::Now{}})); }),
            "backup is off for this team");
}

TEST(TeamBackupCommands, AnswersOfTheTeamApi) {
  BackupCliDevice a, fresh;
  const team::TeamSummary crew = team::create_team(*a.teams, "Crew", "Ann");
  auto summary_of = [](const team::Teams& teams, const std::string& id) {
    return team::team_summary_json(team::team_summary(teams, id));
  };
  const fs::path dir = a.dir.path() / "drive";

  // A blank folder turns backup off and writes nothing.
  EXPECT_EQ(team::teams_backup_set_answer(*a.teams, crew.id, "  ").dump(),
            nlohmann::json({{"team", summary_of(*a.teams, crew.id)}}).dump());
  EXPECT_FALSE(team::load_team(*a.teams, crew.id).backup);
  team::teams_backup_set_answer(*a.teams, crew.id, dir.string());
  // Setting a folder also writes a first snapshot at once, so the time of the last backup is
  // already there.
  EXPECT_TRUE(team::load_team(*a.teams, crew.id).backup->last_at);

  const nlohmann::json now = team::teams_backup_now_answer(*a.teams, crew.id);
  ASSERT_TRUE(now["file"].is_string());
  EXPECT_TRUE(fs::exists(now["file"].get<std::string>()));

  const std::string key = team::teams_recovery_key_answer(*a.teams, crew.id)["key"];
  EXPECT_TRUE(key.starts_with("qbkey1." + crew.id + "."));
  const nlohmann::json restored = team::teams_restore_answer(*fresh.teams, "Nat", dir.string(), key);
  // The restored team has an id of its own, so it is read from the answer.
  const std::string new_id = restored["report"]["team"];
  // nlohmann::json sorts keys by name, so the expected text lists them that way. The file must be
  // the one from `now`, which shows that restoring picks the newer of the two snapshots.
  EXPECT_EQ(restored.dump(),
            fmt::format(R"({{"report":{{"file":{},"learnings":0,"new_team":true,"team":"{}"}},"team":{}}})",
                        nlohmann::json(now["file"]).dump(), new_id, summary_of(*fresh.teams, new_id).dump()));
}

}  // namespace
}  // namespace qb::cli::commands
