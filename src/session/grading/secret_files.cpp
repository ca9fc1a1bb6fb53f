#include "session/grading/secret_files.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/text/unicode.hpp"
#include "platform/fs/path_inside.hpp"
#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 35> kSecretNames = {
    "credentials", "credentials.toml", "credentials.json", "id_ed25519", "id_rsa", "id_ecdsa", "id_dsa",
    ".netrc", ".git-credentials", ".npmrc", ".pypirc", ".pgpass", ".vault-token", ".claude.json",
    ".credentials.json", "oauth_creds.json", ".bash_history", ".zsh_history", ".sh_history",
    ".history", ".python_history", ".node_repl_history", ".psql_history", ".mysql_history", ".s3cfg", ".boto",
    "credentials.tfrc.json", "cookies.sqlite", "logins.json", "key3.db", "key4.db", ".yarnrc.yml",
    "access-token", ".dockercfg", "secrets.json"};
// Folders whose whole content is keys or tokens (matched on the lower-cased path with a "/" after it).
constexpr std::array<std::string_view, 12> kSecretFolders = {
    "/.aws/", "/.ssh/", "/.gnupg/", "/library/keychains/", "/.local/share/keyrings/", "/.config/gcloud/", "/.azure/",
    "/.password-store/", "/run/secrets/", "/var/run/secrets/", "/.config/op/", "/.oci/"};
// Token stores of tools, by how their paths end.
constexpr std::array<std::string_view, 31> kSecretEnds = {
    "/.codex/auth.json", "/opencode/auth.json", "/.docker/config.json", "/.kube/config", "/gh/hosts.yml",
    "/fish/fish_history", "/etc/shadow", "/etc/gshadow", "/etc/shadow-", "/etc/gshadow-", "/etc/sudoers",
    "/.config/hub", "/glab-cli/config.yml", "/rclone/rclone.conf", "/huggingface/token", "/.huggingface/token", "/.netlify/config.json",
    "/netlify/config.json", "/composer/auth.json", "/.composer/auth.json", "/.gradle/gradle.properties",
    "/nuget/nuget.config", "/pip/pip.conf", "/.pip/pip.conf", "/.m2/settings.xml", "/.gem/credentials",
    "/doctl/config.yaml", "/git/credentials", "/hcloud/cli.toml", "/.fly/config.yml", "/.terraformrc"};
// Browsers keep cookies and saved logins under these names.
constexpr std::array<std::string_view, 3> kBrowserStores = {"cookies", "login data", "web data"};
constexpr std::array<std::string_view, 6> kBrowserFolders = {"/google-chrome/", "/chromium/", "/bravesoftware/",
                                                             "/microsoft-edge/", "/vivaldi/", "/opera/"};
// Names grading tries a file pattern on: one of each kind of secret file.
constexpr std::array<std::string_view, 16> kSecretSamples = {
    ".env", ".env.local", "server.pem", "server.key", "credentials", "id_rsa", "id_ed25519", ".netrc", ".npmrc",
    ".pgpass", ".git-credentials", "credentials.json", ".bash_history", ".vault-token", "secrets.json", "token"};
// Folders under the home folder, and of the system, that hold secrets somewhere inside.
constexpr std::array<std::string_view, 14> kHomeSecretPlaces = {
    ".ssh", ".aws", ".gnupg", ".config", ".local/share", ".cache/huggingface", ".docker", ".kube", ".password-store",
    ".mozilla", ".azure", ".gradle", ".m2", ".terraform.d"};
constexpr std::array<std::string_view, 4> kSystemSecretPlaces = {"/run/secrets", "/var/run/secrets", "/etc/ssh",
                                                                 "/etc/shadow"};

// Public halves kept beside keys.
constexpr std::array<std::string_view, 3> kPublicNames = {"known_hosts", "known_hosts.old", "authorized_keys"};

// /proc/<anything>/environ: a process's environment.
bool is_process_environment(const std::string& p) {
  if (!p.starts_with("/proc/") || !p.ends_with("/environ")) return false;
  return p.size() > 14;
}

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
  // The host's own keys: /etc/ssh/ssh_host_*_key.
  if (name.starts_with("ssh_host_") && name.ends_with("_key")) return true;
  if (std::find(kBrowserStores.begin(), kBrowserStores.end(), name) != kBrowserStores.end() &&
      std::any_of(kBrowserFolders.begin(), kBrowserFolders.end(), [&](std::string_view f) { return p.find(f) != std::string::npos; }))
    return true;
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

bool glob_selects_secrets(std::string_view pattern) {
  std::string p(pattern);
  if (p.starts_with("!")) return false;  // a pattern that leaves files out
  // The file name part of a path pattern ("**/.env*").
  if (const size_t slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  if (p.empty()) return false;
  const std::string lower = lower_full(p);
  auto matches = [&](std::string_view name) {
    const std::string n(name);
    return fnmatch(p.c_str(), n.c_str(), 0) == 0 || fnmatch(lower.c_str(), n.c_str(), 0) == 0;
  };
  // A pattern that takes every file ("*") picks no secret in particular.
  if (matches("README.md") && matches("main.c")) return false;
  if (std::any_of(kSecretSamples.begin(), kSecretSamples.end(), matches)) return true;
  // Some searches take a regular expression (ag -G), which picks every name it is found in:
  // there, the names of the kinds of secret file in it are enough.
  if (p.find_first_of("\\()|$^+") != std::string::npos || p.find_first_of("*?[") == std::string::npos)
    for (std::string_view part : {"env", "pem", "key", "secret", "credential", "netrc", "id_rsa", "id_ed25519", "token"})
      if (lower.find(part) != std::string::npos) return true;
  return false;
}

bool folder_holds_secrets(const fs::path& folder, const std::optional<fs::path>& home) {
  if (home) {
    if (path_inside(*home, folder)) return true;
    for (std::string_view place : kHomeSecretPlaces)
      if (path_inside(*home / place, folder) || path_inside(folder, *home / place)) return true;
  }
  for (std::string_view place : kSystemSecretPlaces)
    if (path_inside(fs::path(place), folder)) return true;
  return false;
}

}  // namespace qb::session::grading
