/*
 * Answers questions about environment variables by matching names against fixed tables and
 * patterns, without looking at the real environment. The secret test falls back to true for a name
 * it doesn't recognise, and the harmless test falls back to false, so an unlisted name gets the
 * cautious answer from both. The two tables are separate: PATH is plain to read but not harmless
 * to set.
 */
#include "session/grading/environment_names.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace qb::session::grading {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters alone, so the result doesn't depend on the locale.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Names of environment variables that say where things are or how things are set, and nothing
// secret; LC_* and XDG_* too.
constexpr std::array<std::string_view, 40> kPlainVariables = {
    "HOME", "PWD", "OLDPWD", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LANGUAGE", "TERM", "COLORTERM", "TMPDIR",
    "TMP", "TEMP", "TZ", "HOSTNAME", "HOSTTYPE", "OSTYPE", "MACHTYPE", "SHLVL", "COLUMNS", "LINES", "DISPLAY",
    "EDITOR", "VISUAL", "PAGER", "CLAUDE_PROJECT_DIR", "VIRTUAL_ENV", "GOPATH", "GOROOT", "CARGO_HOME", "RUSTUP_HOME",
    "JAVA_HOME", "BASH", "BASH_VERSION", "UID", "EUID", "PPID", "CI", "NODE_ENV"};

// Settings that change only how output looks or which language it is in.
constexpr std::array<std::string_view, 26> kHarmless = {
    "LANG", "LANGUAGE", "TZ", "NO_COLOR", "FORCE_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM", "COLORTERM",
    "COLUMNS", "LINES", "TIME_STYLE", "QUOTING_STYLE", "BLOCK_SIZE", "LS_COLORS", "GREP_COLOR", "GREP_COLORS",
    "POSIXLY_CORRECT", "GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS", "CI", "RUST_BACKTRACE", "PYTHONUNBUFFERED",
    "PYTHONDONTWRITEBYTECODE", "CARGO_TERM_COLOR", "DEBIAN_FRONTEND"};
// Pagers that only print.
constexpr std::array<std::string_view, 3> kPagerVariables = {"PAGER", "GIT_PAGER", "MANPAGER"};

}  // namespace

bool secret_shaped(std::string_view name) {
  const std::string n = upper(name);
  for (std::string_view part : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "API_KEY", "APIKEY",
                                "PRIVATE_KEY"})
    if (n.find(part) != std::string::npos) return true;
  // The underscore is required: "ssh_key" matches, while "MONKEY" and "BYPASS" don't.
  return n.ends_with("_KEY") || n.ends_with("_PASS");
}

bool variable_may_hold_secret(std::string_view name) {
  // Must come before the prefix test, or "XDG_API_TOKEN" would pass as plain.
  if (secret_shaped(name)) return true;
  if (name.starts_with("LC_") || name.starts_with("XDG_")) return false;
  // Compared case-sensitively, unlike the secret patterns: "home" isn't "HOME" and counts as a
  // possible secret.
  return std::find(kPlainVariables.begin(), kPlainVariables.end(), name) == kPlainVariables.end();
}

bool harmless_setting(std::string_view name, std::string_view value) {
  // The value matters just for pagers: PAGER=cat is harmless, PAGER=less isn't.
  if (std::find(kPagerVariables.begin(), kPagerVariables.end(), name) != kPagerVariables.end())
    return value == "cat" || value.empty();
  if (name.starts_with("LC_")) return true;
  return std::find(kHarmless.begin(), kHarmless.end(), name) != kHarmless.end();
}

}  // namespace qb::session::grading
