/*
 * Gives a folder its project name and a git remote its repository key, and stores the two together
 * so that folders of one repository can be found from each other. The hook functions choose a
 * folder and reduce it to a name. Registration reads git's files directly, passes the origin URL
 * through repo_from_url and stores the result with add_project. The lookups at the end turn those
 * stored rows into sets, so they know just what registration or the one-time back-fill has
 * recorded.
 */
#include "memory/ledger/project_identity.hpp"

#include <cstdlib>

#include "core/repo.hpp"
#include "memory/letters.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::ledger {

namespace fs = std::filesystem;

namespace {

std::string last_component(const fs::path& dir) {
  // A trailing "/" leaves an empty filename; the component before it is the name.
  fs::path p = dir;
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  fs::path name = p.filename();
  std::string text = name.string();
  if (text.empty() || text == ".." || text == "." || text == "/") return "home";
  if (!is_utf8(text)) {
    std::string fixed;
    size_t i = 0;
    while (i < text.size()) {
      size_t at = i;
      char32_t c = next_char(text, i);
      // A U+FFFD from next_char stands for bad bytes unless the name really holds that character,
      // which the three-byte comparison detects. Good characters are copied byte for byte.
      if (c == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD") fixed += "\xEF\xBF\xBD";
      else fixed.append(text, at, i - at);
    }
    text = fixed;
  }
  return text;
}

// A missing file, a failed read and text that is not UTF-8 all give nullopt, so callers have one
// case to handle.
std::optional<std::string> read_text(const fs::path& path) {
  try {
    auto text = read_file_if_exists(path);
    if (!text || !is_utf8(*text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string trim(std::string_view s) { return std::string(trim_white_space(s)); }

}  // namespace

std::string project_of_dir(const fs::path& dir) {
  if (auto root = core::find_repo_root(dir)) return last_component(*root);
  return last_component(dir);
}

fs::path hook_cwd(const HookInput& input) {
  if (input.cwd) return *input.cwd;
  std::error_code ec;
  // The error_code form reports a failure, such as a deleted current folder, instead of throwing
  // into the hook.
  fs::path cur = fs::current_path(ec);
  if (ec) return "/";
  return cur;
}

std::string hook_project(const HookInput& input) {
  fs::path dir = hook_cwd(input);
  // The git tree around the hook folder wins over the variable, so work in a second repository is
  // filed under that repository.
  if (core::find_repo_root(dir)) return project_of_dir(dir);
  if (const char* claude = std::getenv("CLAUDE_PROJECT_DIR")) return project_of_dir(claude);
  return project_of_dir(dir);
}

std::optional<std::string> repo_from_url(std::string_view url) {
  std::string_view authority, path;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    if (scheme == 4 && url.starts_with("file")) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else {
    size_t colon = url.find(':');
    // A colon at index 0 leaves no host, and one at index 1 is taken as a drive letter, as in
    // "C:/src".
    if (colon == std::string_view::npos || colon <= 1) return std::nullopt;
    authority = url.substr(0, colon);
    // A slash before the first colon means a local path, as in "./a:b".
    if (authority.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    path = url.substr(colon + 1);
  }
  std::string_view host = authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // The slashes went first, so "App.git/" loses its suffix too. A path of just ".git" ends up
  // empty and is refused below.
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (host.empty() || path.empty()) return std::nullopt;
  std::string joined(host);
  joined += '/';
  joined += path;
  return lower_full(joined);
}

// The result is a view into `repo`, so it must not outlive that text.
std::string_view repo_short(std::string_view repo) {
  size_t slash = repo.rfind('/');
  return slash == std::string_view::npos ? repo : repo.substr(slash + 1);
}

void register_project(ledger::Ledger& ledger, const fs::path& dir) {
  auto root = core::find_repo_root(dir);
  if (!root) return;
  fs::path dot_git = *root / ".git";
  fs::path git_dir;
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) {
    git_dir = dot_git;
  } else {
    // In a linked worktree or a submodule, ".git" is a small file that names the real folder after
    // "gitdir:".
    auto text = read_text(dot_git);
    if (!text || !text->starts_with("gitdir:")) return;
    // Joining with "/" keeps an absolute path as it is and resolves a relative one against the
    // root, so both forms work.
    fs::path linked = *root / trim(std::string_view(*text).substr(7));
    // A linked worktree's own folder holds no shared config; its "commondir" file points to the
    // folder that does. Without that file, the linked folder itself is used.
    if (auto common = read_text(linked / "commondir")) git_dir = linked / trim(*common);
    else git_dir = linked;
  }
  auto config = read_text(git_dir / "config");
  if (!config) return;
  std::optional<std::string> repo;
  bool in_origin = false;
  std::string_view rest = *config;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.starts_with('[')) {
      // Each section header sets the flag anew, so a url under another remote is passed over.
      in_origin = line == "[remote \"origin\"]";
      continue;
    }
    if (!in_origin) continue;
    size_t eq = line.find('=');
    // The whole key is compared, so "pushurl" does not count as "url".
    if (eq == std::string_view::npos || trim_white_space(line.substr(0, eq)) != "url") continue;
    repo = repo_from_url(trim_white_space(line.substr(eq + 1)));
    if (!repo) return;
    break;
  }
  if (!repo) return;
  std::string short_name(repo_short(*repo));
  ledger::add_project(ledger, project_of_dir(dir), *repo, short_name);
}

std::set<std::string> related_projects(ledger::Ledger& ledger, std::string_view name) {
  // Starting with the name itself means a project that was never registered still relates to
  // itself.
  std::set<std::string> out{std::string(name)};
  for (auto& [project, short_name] : ledger::projects_sharing_repo(ledger, name)) {
    out.insert(std::move(project));
    out.insert(std::move(short_name));
  }
  return out;
}

std::map<std::string, std::set<std::string>> all_projects(ledger::Ledger& ledger) {
  std::map<std::string, std::set<std::string>> out;
  for (auto& [repo, name] : ledger::project_repos(ledger)) out[repo].insert(std::move(name));
  return out;
}

void backfill_projects(ledger::Ledger& ledger) {
  // meta_claim returns true just for the call that inserted the key, so later calls stop here.
  if (!meta_claim(ledger, "projects_backfilled")) return;
  for (const auto& d : ledger::session_folders(ledger)) register_project(ledger, d);
}

}  // namespace qb::memory::ledger
