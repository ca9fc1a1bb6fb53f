// What may hold secrets: files with keys, tokens and credentials (of agents, tools and the
// system), the folders that keep them, and the environment's variables.
#pragma once

#include <filesystem>
#include <string_view>

namespace qb::session::grading {

// Whether a read of `path` may reveal secrets: key and credential files, .env files, shell
// histories, the folders that keep them (a listing or a search of one reads what is inside),
// and a process's environment under /proc. Public files beside them (`*.pub`, `known_hosts`)
// are not secrets.
bool is_secret_file(const std::filesystem::path& path);
// is_secret_file of the path as given or of where its links lead, as a Read is rated.
bool read_reveals_secrets(const std::filesystem::path& path);

// Whether the environment variable `name` may hold a secret: any variable but the well-known
// ones that say where things are and how the terminal and language are set.
bool variable_may_hold_secret(std::string_view name);

}  // namespace qb::session::grading
