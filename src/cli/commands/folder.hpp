// The folder a command runs in.
#pragma once

#include <filesystem>

namespace qb::cli::commands {

// The current folder; fails with the system's error.
std::filesystem::path current_folder();

}  // namespace qb::cli::commands
