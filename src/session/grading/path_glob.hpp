// Globs expanded against the file system as bash expands them by default (no dotglob, nullglob,
// globstar or extglob): a name that begins with "." is matched only by an explicit ".", and no
// wildcard matches "/". The walk is bounded, so a pattern over a large tree costs little.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::grading {

// Whether `pattern` (a backslash makes the next character plain) has an active "*", "?" or "[".
bool has_glob(std::string_view pattern);

// The names `pattern` matches, sorted, as bash writes them (relative patterns stay relative to
// `cwd`); the pattern itself with its backslashes removed when nothing matches. Nothing when
// the walk would read more than `budget` directory entries, or when the pattern is relative and
// `cwd` is empty (not known). `budget` is lowered by the entries read.
std::optional<std::vector<std::string>> expand_glob(std::string_view pattern, const std::filesystem::path& cwd,
                                                    size_t& budget);

// `pattern` with its backslash escapes removed.
std::string unescaped(std::string_view pattern);

}  // namespace qb::session::grading
