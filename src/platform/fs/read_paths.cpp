#include "platform/fs/read_paths.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "platform/text/unicode.hpp"

namespace qb {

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
// Public halves kept beside keys.
constexpr std::array<std::string_view, 3> kPublicNames = {"known_hosts", "known_hosts.old", "authorized_keys"};

// /proc/<anything>/environ: a process's environment.
bool is_process_environment(const std::string& p) {
  if (!p.starts_with("/proc/") || !p.ends_with("/environ")) return false;
  return p.size() > 14;
}

}  // namespace

fs::path resolve_tool_path(const fs::path& folder, const std::string& text, const std::optional<fs::path>& home) {
  fs::path p;
  if (text.starts_with("~/")) {
    p = home ? *home / text.substr(2) : fs::path(text.substr(2));
  } else {
    p = fs::path(text);
  }
  if (!p.is_absolute()) p = folder / p;
  return lexically_cleaned(p);
}

fs::path lexically_cleaned(const fs::path& p) { return fs::path(lexically_cleaned_text(p.native())); }

std::string lexically_cleaned_text(std::string_view p) {
  const bool rooted = p.starts_with("/");
  std::vector<std::string_view> kept;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view c = p.substr(at, end - at);
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!c.empty() && c != ".") {
      kept.push_back(c);
    }
    at = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '/';
    out += kept[k];
  }
  return out;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec || out.empty() ? path : out;
}

std::string match_text(const fs::path& path) {
  std::string text = utf8_lossy(path.string());
  for (char& c : text)
    if (c == '\\') c = '/';
  return lower_full(text);
}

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

}  // namespace qb
