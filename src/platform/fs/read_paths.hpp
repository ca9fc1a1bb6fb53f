// How a path that another program names for reading (a coding agent's Read tool, a file input
// of a web test) is taken, and whether reading it may reveal secrets: the one rule both follow,
// "~/" from the home folder, relative to a folder, "." and ".." taken out, its links followed,
// and key, token and credential files refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// "~/" from `home` (or dropped without one), relative to `folder`, "." and ".." taken out; the
// file system is not asked.
std::filesystem::path resolve_tool_path(const std::filesystem::path& folder, const std::string& text,
                                        const std::optional<std::filesystem::path>& home);

// The components of `p` with "." dropped and each ".." taking away the one before it (none at
// the root); the file system is not asked.
std::filesystem::path lexically_cleaned(const std::filesystem::path& p);
// The same on the path's text ("/" separated).
std::string lexically_cleaned_text(std::string_view p);

// The path with the links of its existing part resolved; the path itself when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// The path as text with "\" turned into "/", lower-cased (invalid UTF-8 replaced first).
std::string match_text(const std::filesystem::path& path);

// Whether a read of `path` may reveal secrets: key and credential files, .env files, shell
// histories, the folders that keep them (a listing or a search of one reads what is inside),
// and a process's environment under /proc. Public files beside them (`*.pub`, `known_hosts`)
// are not secrets.
bool is_secret_file(const std::filesystem::path& path);
// is_secret_file of the path as given or of where its links lead, as a Read is rated.
bool read_reveals_secrets(const std::filesystem::path& path);

}  // namespace qb
