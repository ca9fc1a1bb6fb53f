// The environment's variables as grading sees them: which may hold a secret (whatever this
// process's own environment holds: the agent's shell often has more), and which a command may be
// given, before it or through `env` and `export`, without changing what it runs or what it reads.
#pragma once

#include <string_view>

namespace qb::session::grading {

// Whether the name is one secrets are kept under: *TOKEN*, *SECRET*, *PASSWORD*, *PASSWD*,
// *CREDENTIAL*, *API_KEY*, *APIKEY*, *PRIVATE_KEY*, *_KEY, *_PASS (in any letter case).
bool secret_shaped(std::string_view name);

// Whether the variable `name` may hold a secret: a secret-shaped name, or any name but the
// well-known ones that say where things are and how the terminal and language are set.
bool variable_may_hold_secret(std::string_view name);

// Whether setting `name` to `value` for a command changes nothing of what it runs or reads: the
// language and time zone, colours and the terminal's size, and a few switches of that kind. Any
// other variable may (HOME and XDG_CONFIG_HOME move the configuration a program loads, GIT_DIR
// the repository, LESS a pager's commands...).
bool harmless_setting(std::string_view name, std::string_view value);

}  // namespace qb::session::grading
