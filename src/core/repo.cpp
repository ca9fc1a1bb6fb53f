#include "core/repo.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/text/unicode.hpp"

namespace qb::core {

namespace fs = std::filesystem;

namespace {

// Whether the metadata query (following links) succeeds; any failure counts as absence.
bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// `path` without a trailing separator ("a/b/" names the folder "a/b").
fs::path without_trailing_separator(const fs::path& path) {
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

// The path with its last component removed, by text only; nothing for "" and for "/".
std::optional<fs::path> lexical_parent(const fs::path& path) {
  fs::path folder = without_trailing_separator(path);
  if (!folder.has_relative_path()) return std::nullopt;
  return folder.parent_path();
}

}  // namespace

std::optional<fs::path> find_repo_root(const fs::path& start) {
  std::optional<fs::path> folder = start;
  while (folder) {
    if (entry_exists(*folder / ".git")) return folder;
    folder = lexical_parent(*folder);
  }
  return std::nullopt;
}

ProjectInfo detect_project(const fs::path& start) {
  ProjectInfo info;
  auto root = find_repo_root(start);
  if (!root) return info;
  for (const auto& marker : PROJECT_MARKERS) {
    if (!entry_exists(*root / marker.file)) continue;
    if (std::find(info.languages.begin(), info.languages.end(), marker.language) == info.languages.end())
      info.languages.emplace_back(marker.language);
  }
  if (std::find(info.languages.begin(), info.languages.end(), "typescript") != info.languages.end())
    std::erase(info.languages, "javascript");
  const fs::path name = without_trailing_separator(*root).filename();
  if (!name.empty() && name != "." && name != "..") info.repo = utf8_lossy(name.native());
  return info;
}

}  // namespace qb::core
