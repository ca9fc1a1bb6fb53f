// What may hold secrets: the environment's variables; the files with keys, tokens and
// credentials and the folders that keep them are platform/fs/read_paths.hpp's.
#pragma once

#include <string_view>

#include "platform/fs/read_paths.hpp"

namespace qb::session::grading {

// Whether the environment variable `name` may hold a secret: any variable but the well-known
// ones that say where things are and how the terminal and language are set.
bool variable_may_hold_secret(std::string_view name);

}  // namespace qb::session::grading
