// The `qb` launcher of the desktop app: the hard link `qb` beside the executable, as installed
// (the face is chosen from the executable's own name, so a hard link, never a symbolic one),
// and putting it on the user's PATH as a symbolic link in ~/.local/bin.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/json/json.hpp"

namespace qb::desktop {

// For the executable at `exe`: `exe` itself when its name is qb (any case), else `qb` beside it
// when that is a hard link to the same file; otherwise nothing. Writes nothing.
std::optional<std::filesystem::path> launcher_link_for(const std::filesystem::path& exe);

// The launcher's absolute path, computed once per process: launcher_link_for the running
// executable, else the first of ../Resources/bin/qb, ../lib/Quillbarrow/bin/qb and qb beside it
// that is a file named qb once links are resolved; else the bare "qb".
std::string launcher_path();

// Whether `folder` is one of the entries of `path_value` (a PATH value), compared byte for byte
// with trailing slashes ignored.
bool path_contains(const std::string& path_value, const std::filesystem::path& folder);

// Makes `link_folder`/qb a symbolic link to `launcher`, replacing an older symbolic link.
// Errors: the folder's creation, "{} already exists and is not a link; remove it first".
void link_qb_into(const std::filesystem::path& launcher, const std::filesystem::path& link_folder);

// The `setup_link_qb` command: links qb into ~/.local/bin; {"added", "dir_on_path", "link"}.
// Error "this build has no qb launcher inside the app".
Json setup_link_qb();

// At start: where the former command `wm` in ~/.local/bin links into a bin folder that has a
// qb, and ~/.local/bin has no qb yet, links qb there too (to `launcher()`, asked only then).
// Failures go to standard error.
void link_qb_at_start(const std::function<std::string()>& launcher, const std::filesystem::path& home);

}  // namespace qb::desktop
