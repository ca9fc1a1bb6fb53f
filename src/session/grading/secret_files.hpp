// What may hold secrets: files with keys, tokens and credentials (of agents, tools and the
// system), the folders that keep them, and the environment's variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qb::session::grading {

// Whether a read of `path` may reveal secrets: key and credential files, .env files, shell
// histories, the folders that keep them (a listing or a search of one reads what is inside),
// and a process's environment under /proc. Public files beside them (`*.pub`, `known_hosts`)
// are not secrets.
bool is_secret_file(const std::filesystem::path& path);
// is_secret_file of the path as given or of where its links lead, as a Read is rated.
bool read_reveals_secrets(const std::filesystem::path& path);

// Whether the file pattern `pattern` (a glob, as search tools' filters take them) picks files
// that may hold secrets (.env, keys, credentials...).
bool glob_selects_secrets(std::string_view pattern);

// Whether a folder read whole (a recursive search) reads secrets: the home folder or one above
// it, or a folder where tools keep tokens and keys (~/.config, ~/.ssh, /run/secrets...) or one
// inside such a folder.
bool folder_holds_secrets(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

}  // namespace qb::session::grading
