// Backing a team up into a folder the user chose (typically one a cloud drive syncs): turning it
// on and off, keeping the team's backup key current so that former members cannot read new
// backups, the recovery key, writing one backup file and the due backups after a team sync.
// Files go to <dir>/Quillbarrow backups/<team folder>/<time>-<device>.qbbackup; each device keeps
// its five newest there. Every attempt's outcome is recorded in the team's backup settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "team/store.hpp"

namespace qb::team {

inline constexpr std::string_view kBackupsFolder = "Quillbarrow backups";
inline constexpr size_t kBackupsKept = 5;

// "~/" and the rest joined onto the home folder; any other text as it stands.
std::filesystem::path expand_home(std::string_view text);
// The team's name with every character that is not a letter, digit or "_" made "-", hyphens at
// both ends trimmed, then "-" and the first 8 characters of the id.
std::string backup_folder_name(std::string_view name, std::string_view id);
// Ids of members the log shows as gone and not back under the same id, sorted, unique.
std::vector<std::string> former_members(const Log& log);

// With a folder: turns backup on there (made when missing); without: off. "this device is no
// longer in the team", "choose a full folder path, like ~/Library/Mobile Documents/com~apple~CloudDocs",
// "can't use {dir}".
void set_backup_dir(const Teams& teams, std::string_view team, const std::optional<std::string>& dir);
// Adds a key of the next generation, signed with this device's key, when there is no current
// key (backup_records.hpp: one an active admin signed) or it does not exclude every former
// member; only on an active admin's device. "the team's backup key can't be renewed (generation
// limit reached)" when the next generation would not fit.
void ensure_backup_key(const Teams& teams, std::string_view team);
// The recovery key text of the team's current key. "the team has no backup key".
std::string team_backup_key(const Teams& teams, std::string_view team);

// The path written, or nothing when the team is as it was at the last backup (and `force` is
// clear); the backup holds the learnings this device shares with the team, its own claimed and
// signed first. "backup is off for this team"; "the team has no backup key", "the team's backup
// key must be renewed by an admin: a member has left since it was made" (on a plain member's
// device), sealing and file errors, recorded in `last_error`.
std::optional<std::filesystem::path> backup_now(const Teams& teams, std::string_view team, bool force);

struct BackupWritten {
  std::filesystem::path file;
};
struct BackupUnchanged {};
struct BackupFailed {
  std::string error;  // the chained text
};
using BackupOutcome = std::variant<BackupWritten, BackupUnchanged, BackupFailed>;
// Each team this device is in with backup on, in list order, without forcing; one team's
// failure does not stop the others. A listing that fails gives no outcomes.
std::vector<std::pair<std::string, BackupOutcome>> backup_if_due(const Teams& teams);

// The own-file test of the keep-five rule: a backup extension and the stem ending in `prefix`.
bool is_own_backup_file(const std::filesystem::path& path, std::string_view prefix);

}  // namespace qb::team
