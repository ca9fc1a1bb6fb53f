// The outcome of installing one built-in file (a skill) into a folder the user also edits,
// and the line `qb skills install` prints for it.
#pragma once

#include <filesystem>
#include <string>

namespace qb::core {

enum class InstallState { missing, current, outdated, newer, edited, foreign };

struct InstalledFile {
  std::filesystem::path folder;
  std::string name;  // path relative to folder
  bool written = false;
  InstallState state = InstallState::missing;
};

// "installed", "up to date", "kept: you edited it (use --force to replace it)", ...
std::string outcome_text(InstallState state, bool written);
// "{folder/name}: {outcome}".
std::string display(const InstalledFile& file);

}  // namespace qb::core
