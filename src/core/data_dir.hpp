// The data folder that holds all of the program's state, the move of the legacy folder and
// database from the product's former name, and the path of the task store file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace qb::core {

// QUILLBARROW_HOME, else WENDLEMOOR_HOME (as given; empty counts as unset), else ~/.quillbarrow,
// moving a legacy ~/.wendlemoor there on the first call per home folder (notices on stderr).
// Throws "cannot find home directory". Creates nothing.
std::filesystem::path data_dir();

// The data folder the environment names (QUILLBARROW_HOME, else WENDLEMOOR_HOME, as given), or
// nothing when it names none. Nothing is moved or created.
std::optional<std::filesystem::path> data_dir_setting();

// Makes the data folder `folder` when it is missing: 0700 whatever the umask, since it holds the
// task store, the settings and tokens that no other local account may read; missing folders
// above it are made as create_directories makes them. An existing folder keeps its mode.
// Errors: folder_error's ("creating {folder}" over a file in the way, or the system error).
void create_data_dir(const std::filesystem::path& folder);

// Makes `folder` and the missing folders above it as create_directories does, except that the
// data folder (data_dir()), when `folder` lies in it and it is missing, is made by
// create_data_dir. For writers whose files are in the data folder unless a setting points
// elsewhere. Errors: as create_data_dir.
void create_folders(const std::filesystem::path& folder);
// The same, with the system error in `ec` instead of thrown: in place of
// std::filesystem::create_directories(folder, ec).
void create_folders(const std::filesystem::path& folder, std::error_code& ec);

// store_path(data_dir()).
std::filesystem::path default_store_path();

// quillbarrow.db in `folder`, renaming a legacy wendlemoor.db to it when this process can take
// the folder's app.lock; the legacy file when it cannot. Never fails.
std::filesystem::path store_path(const std::filesystem::path& folder);

// The rename itself, for a caller that already holds app.lock. Never fails: on failure the
// legacy file is returned and a notice written to stderr.
std::filesystem::path migrate_legacy_db(const std::filesystem::path& folder);

struct LegacyHomeMove {
  std::filesystem::path folder;
  std::optional<std::string> notice;
};
// Moves home/.wendlemoor to home/.quillbarrow when possible. Never fails.
LegacyHomeMove move_legacy_home(const std::filesystem::path& home);

// The home folder as the platform defines it (HOME, else the account's home), or nothing.
std::optional<std::filesystem::path> home_dir();

}  // namespace qb::core
