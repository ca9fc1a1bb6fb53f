// The data folder that holds all of the program's state, the move of the legacy folder and
// database from the product's former name, and the path of the task store file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qb::core {

// QUILLBARROW_HOME, else WENDLEMOOR_HOME (as given; empty counts as unset), else ~/.quillbarrow,
// moving a legacy ~/.wendlemoor there on the first call per home folder (notices on stderr).
// Throws "cannot find home directory". Creates nothing.
std::filesystem::path data_dir();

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
