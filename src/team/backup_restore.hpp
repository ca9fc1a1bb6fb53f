// Bringing a team back from a backup file with its recovery key. On a device that is still an
// active member the backup is merged into the team (log, learnings, the key); anywhere else the
// team starts again here under its backed-up name, with this device as admin, keeping only the
// learnings that a member of the old team validly signed. Nothing is written before the file has
// been found, opened and checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "team/store.hpp"

namespace qb::team {

inline constexpr std::string_view kOldBackupsFolder = "Wendlemoor backups";

struct RestoreOutcome {
  std::string team;  // the team that received the learnings
  std::string name;  // its name, as the restore left it
  std::filesystem::path file;
  size_t learnings = 0;
  bool new_team = false;
};

// A named file as it is; otherwise the newest file of that team and key in the folder, its
// direct subfolders, and the subfolders of its "Quillbarrow backups" (and older "Wendlemoor
// backups") folder. Only each candidate's header line is read. "no backup for this team and key
// in {path}".
std::filesystem::path find_backup(const std::filesystem::path& path, std::string_view team, std::string_view key_id);

// "say what your teammates should call you" when the team must start again and `member_name` is
// blank; the recovery key's, the file's and the team store's errors otherwise.
RestoreOutcome restore_backup(const Teams& teams, std::string_view path, std::string_view recovery_key,
                              std::string_view member_name);

// Adds the key under its id unless the team already has that id.
void remember_backup_key(const Teams& teams, std::string_view team, std::string_view key_id, const BackupKey& key);

}  // namespace qb::team
