// What a search or a listing picks that may hold secrets: file patterns that select secret files
// and folders read whole that keep them. Which single files hold keys, tokens and credentials is
// platform/fs/read_paths.hpp's; which variables may hold secrets, environment_names.hpp's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fs/read_paths.hpp"

namespace qb::session::grading {

// Whether the file pattern `pattern` (a glob, as search tools' filters take them) picks files
// that may hold secrets (.env, keys, credentials...).
bool glob_selects_secrets(std::string_view pattern);

// Whether a folder read whole (a recursive search) reads secrets: the home folder or one above
// it, or a folder where tools keep tokens and keys (~/.config, ~/.ssh, /run/secrets...) or one
// inside such a folder.
bool folder_holds_secrets(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

}  // namespace qb::session::grading
