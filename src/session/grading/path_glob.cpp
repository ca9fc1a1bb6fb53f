/*
 * Splits a pattern at its unescaped slashes and walks the file system one component at a time,
 * carrying a list of partial matches, each held as the text to return and its path on disk. Plain
 * components are only checked for existence; for a component with a wildcard, the folders found so
 * far are listed and their names filtered with fnmatch. The listings of one walk share one entry
 * budget, and running out gives up the whole result.
 */
#include "session/grading/path_glob.hpp"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

// The pattern's "/"-separated components; a leading "/" gives an empty first one.
std::vector<std::string> components(std::string_view pattern) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      // The backslash stays with its character, because has_glob, fnmatch and unescaped read the
      // escapes later.
      out.back() += pattern.substr(i, 2);
      ++i;
    } else if (pattern[i] == '/') {
      out.emplace_back();
    } else {
      out.back() += pattern[i];
    }
  }
  return out;
}

struct Walk {
  size_t budget;
  bool over = false;

  // The entries of `dir` (on disk: `on_disk`) whose names match `component`.
  std::vector<std::string> matches(const fs::path& on_disk, const std::string& component) {
    std::vector<std::string> out;
    DIR* d = opendir(on_disk.empty() ? "." : on_disk.c_str());
    // A folder that can't be opened counts as one without matches and leaves `over` unset.
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      // Tested after an entry is read, so a folder with exactly `budget` entries still passes and
      // one more sets `over`.
      if (budget == 0) {
        over = true;
        break;
      }
      --budget;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") {
        // Only a pattern that spells them out names them.
        if (unescaped(component) != name) continue;
      }
      if (fnmatch(component.c_str(), e->d_name, FNM_PERIOD) == 0) out.emplace_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

bool has_glob(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '*' || pattern[i] == '?') {
      // A "[" with no "]" after it is plain: "a[b" has no glob, "a[b]" has one.
      return true;
    } else if (pattern[i] == '[' && pattern.find(']', i + 1) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string unescaped(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

std::optional<std::vector<std::string>> expand_glob(std::string_view pattern, const fs::path& cwd, size_t& budget) {
  const bool absolute = pattern.starts_with("/");
  if (!absolute && cwd.empty()) return std::nullopt;
  const std::vector<std::string> parts = components(pattern);
  // (text as bash writes it, path on disk)
  std::vector<std::pair<std::string, fs::path>> found = {{absolute ? "" : std::string(), absolute ? fs::path("/") : cwd}};
  Walk walk{budget};
  // Copies what is left of the budget back to the caller on each return below, those that give up
  // included.
  struct Spent {
    Walk& walk;
    size_t& budget;
    ~Spent() { budget = walk.budget; }
  } spent{walk, budget};
  for (size_t k = absolute ? 1 : 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    const bool last = k + 1 == parts.size();
    std::vector<std::pair<std::string, fs::path>> next;
    for (const auto& [text, disk] : found) {
      // Absolute text starts empty and still gets its slash ("" to "/etc"); relative text gets
      // none before its first name.
      const std::string joined = text.empty() && !absolute ? "" : text + "/";
      if (!has_glob(part)) {
        // A plain component: kept when it exists, or when empty (a trailing "/" or "//").
        const std::string plain = unescaped(part);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as existing.
        if (plain.empty() || fs::exists(fs::symlink_status(disk / plain, ec))) next.emplace_back(joined + plain, disk / plain);
        continue;
      }
      for (const std::string& name : walk.matches(disk, part)) {
        if (walk.over) return std::nullopt;
        std::error_code ec;
        if (!last && !fs::is_directory(disk / name, ec)) continue;
        next.emplace_back(joined + name, disk / name);
      }
      // Needed besides the check in the loop, which never runs when the budget ends before a name
      // matched.
      if (walk.over) return std::nullopt;
    }
    found = std::move(next);
    if (found.empty()) break;
  }
  std::vector<std::string> out;
  for (auto& [text, disk] : found) out.push_back(absolute && text.empty() ? "/" : std::move(text));
  if (out.empty()) return std::vector<std::string>{unescaped(pattern)};
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qb::session::grading
