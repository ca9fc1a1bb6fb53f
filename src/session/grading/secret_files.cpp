#include "session/grading/secret_files.hpp"

#include <array>
#include <string>

#include "platform/text/unicode.hpp"
#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 24> kSecretNames = {
    "credentials", "credentials.toml", "credentials.json", "id_ed25519", "id_rsa", "id_ecdsa", "id_dsa",
    ".netrc", ".git-credentials", ".npmrc", ".pypirc", ".pgpass", ".vault-token", ".claude.json",
    ".credentials.json", "oauth_creds.json", ".bash_history", ".zsh_history", ".sh_history",
    ".history", ".python_history", ".node_repl_history", ".psql_history", ".mysql_history"};
// Folders whose whole content is keys or tokens (matched on the lower-cased path with a "/" after it).
constexpr std::array<std::string_view, 7> kSecretFolders = {
    "/.aws/", "/.ssh/", "/.gnupg/", "/library/keychains/", "/.local/share/keyrings/", "/.config/gcloud/", "/.azure/"};
constexpr std::array<std::string_view, 11> kSecretEnds = {
    "/.codex/auth.json", "/opencode/auth.json", "/.docker/config.json", "/.kube/config", "/gh/hosts.yml", "/fish/fish_history", "/etc/shadow", "/etc/gshadow",
    "/etc/shadow-", "/etc/gshadow-", "/etc/sudoers"};
// Public halves kept beside keys.
constexpr std::array<std::string_view, 3> kPublicNames = {"known_hosts", "known_hosts.old", "authorized_keys"};

// /proc/<anything>/environ: a process's environment.
bool is_process_environment(const std::string& p) {
  if (!p.starts_with("/proc/") || !p.ends_with("/environ")) return false;
  return p.size() > 14;
}

// Names of environment variables that say where things are or how things are set, and nothing
// secret; LC_* and XDG_* too.
constexpr std::array<std::string_view, 40> kPlainVariables = {
    "HOME", "PWD", "OLDPWD", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LANGUAGE", "TERM", "COLORTERM", "TMPDIR",
    "TMP", "TEMP", "TZ", "HOSTNAME", "HOSTTYPE", "OSTYPE", "MACHTYPE", "SHLVL", "COLUMNS", "LINES", "DISPLAY",
    "EDITOR", "VISUAL", "PAGER", "CLAUDE_PROJECT_DIR", "VIRTUAL_ENV", "GOPATH", "GOROOT", "CARGO_HOME", "RUSTUP_HOME",
    "JAVA_HOME", "BASH", "BASH_VERSION", "UID", "EUID", "PPID", "CI", "NODE_ENV"};

}  // namespace

bool is_secret_file(const fs::path& path) {
  std::string name;
  if (path.has_filename() && path.filename() != "..") {
    name = lower_full(utf8_lossy(path.filename().string()));
    if (name == ".env" || name.starts_with(".env.") || name.ends_with(".pem") || name.ends_with(".key")) return true;
    for (std::string_view n : kSecretNames)
      if (name == n) return true;
  }
  const std::string p = match_text(path);
  for (std::string_view e : kSecretEnds)
    if (p.ends_with(e)) return true;
  if (is_process_environment(p)) return true;
  if (p.find("/.cargo/credentials") != std::string::npos) return true;
  const bool public_half = name.ends_with(".pub") ||
                           std::find(kPublicNames.begin(), kPublicNames.end(), name) != kPublicNames.end();
  if (public_half) return false;
  // The folder itself too: a listing or a recursive search of ~/.aws reads what is in it.
  const std::string as_folder = p + "/";
  for (std::string_view f : kSecretFolders)
    if (as_folder.find(f) != std::string::npos) return true;
  return false;
}

bool read_reveals_secrets(const fs::path& path) {
  return is_secret_file(path) || is_secret_file(canonical_or_same(path));
}

bool variable_may_hold_secret(std::string_view name) {
  if (name.starts_with("LC_") || name.starts_with("XDG_")) return false;
  return std::find(kPlainVariables.begin(), kPlainVariables.end(), name) == kPlainVariables.end();
}

}  // namespace qb::session::grading
