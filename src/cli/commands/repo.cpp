/*
 * Finds the repository around a folder and describes it by name and languages. The search for
 * ".git" gives the root, and marker files are looked for in that root only, not in the folder the
 * search began in.
 */
#include "cli/commands/repo.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/error.hpp"

namespace qb::cli::commands {

namespace fs = std::filesystem;

std::optional<fs::path> find_git_ancestor(const fs::path& start) {
  fs::path folder = start;
  while (true) {
    std::error_code ec;
    if (fs::exists(folder / ".git", ec) && !ec) return folder;
    // Two ends stop the climb: a relative path shrinks to empty ("a/b", "a", "", the last testing
    // ".git" in the current folder), and a file system root is its own parent.
    if (folder.empty()) return std::nullopt;
    fs::path parent = folder.parent_path();
    if (parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
}

core::store::RepoContext describe_repo(const fs::path& start) {
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"Cargo.toml", "rust"},      {"tsconfig.json", "typescript"}, {"package.json", "javascript"},
      {"pyproject.toml", "python"}, {"requirements.txt", "python"}, {"go.mod", "go"},
      {"Gemfile", "ruby"},          {"pom.xml", "java"},             {"build.gradle.kts", "kotlin"},
      {"Package.swift", "swift"},
  };
  core::store::RepoContext context;
  auto root = find_git_ancestor(start);
  if (!root) return context;
  // Table order sets the order of the languages; the two Python markers add "python" once.
  for (const auto& [file, language] : kMarkers) {
    std::error_code ec;
    if (!fs::exists(*root / file, ec) || ec) continue;
    bool seen = false;
    for (const auto& l : context.languages) seen = seen || l == language;
    if (!seen) context.languages.emplace_back(language);
  }
  bool typescript = false;
  for (const auto& l : context.languages) typescript = typescript || l == "typescript";
  // A root with both tsconfig.json and package.json is reported as typescript alone.
  if (typescript) std::erase(context.languages, std::string("javascript"));
  fs::path name = root->filename();
  if (name.empty()) name = root->parent_path().filename();  // a root written with a trailing "/"
  if (!name.empty()) context.repo = name.string();
  return context;
}

fs::path current_folder() {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return folder;
}

}  // namespace qb::cli::commands
