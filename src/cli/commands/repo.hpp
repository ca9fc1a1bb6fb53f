// The folder a command runs in and the repository it lies in.
#pragma once

#include <filesystem>
#include <optional>

#include "core/store/model.hpp"

namespace qb::cli::commands {

// The current folder; fails with the system's error.
std::filesystem::path current_folder();

// The nearest of `start` and its ancestors (taken lexically) holding an entry named ".git";
// any failure to look counts as absent.
std::optional<std::filesystem::path> find_git_ancestor(const std::filesystem::path& start);

// The repository `start` lies in: its folder name and the languages its marker files show;
// empty outside a repository. Never fails.
core::store::RepoContext describe_repo(const std::filesystem::path& start);

}  // namespace qb::cli::commands
