#include "session/grading/secret_files.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace qb::session::grading {

namespace {

// Names of environment variables that say where things are or how things are set, and nothing
// secret; LC_* and XDG_* too.
constexpr std::array<std::string_view, 40> kPlainVariables = {
    "HOME", "PWD", "OLDPWD", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LANGUAGE", "TERM", "COLORTERM", "TMPDIR",
    "TMP", "TEMP", "TZ", "HOSTNAME", "HOSTTYPE", "OSTYPE", "MACHTYPE", "SHLVL", "COLUMNS", "LINES", "DISPLAY",
    "EDITOR", "VISUAL", "PAGER", "CLAUDE_PROJECT_DIR", "VIRTUAL_ENV", "GOPATH", "GOROOT", "CARGO_HOME", "RUSTUP_HOME",
    "JAVA_HOME", "BASH", "BASH_VERSION", "UID", "EUID", "PPID", "CI", "NODE_ENV"};

}  // namespace

bool variable_may_hold_secret(std::string_view name) {
  if (name.starts_with("LC_") || name.starts_with("XDG_")) return false;
  return std::find(kPlainVariables.begin(), kPlainVariables.end(), name) == kPlainVariables.end();
}

}  // namespace qb::session::grading
