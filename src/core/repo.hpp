// Which project a folder belongs to: the nearest enclosing folder that holds a ".git" entry
// (a repository, a linked worktree or a submodule), its name, and the languages its marker
// files show. Looks only at file metadata: reads no file, lists no folder, never fails.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::core {

// A file in a repository's root folder that shows the project uses a language.
struct ProjectMarker {
  std::string_view file;
  std::string_view language;
};

// Looked for in this order; the languages come out in it.
inline constexpr std::array<ProjectMarker, 10> PROJECT_MARKERS = {{
    {"Cargo.toml", "rust"},
    {"tsconfig.json", "typescript"},
    {"package.json", "javascript"},
    {"pyproject.toml", "python"},
    {"requirements.txt", "python"},
    {"go.mod", "go"},
    {"Gemfile", "ruby"},
    {"pom.xml", "java"},
    {"build.gradle.kts", "kotlin"},
    {"Package.swift", "swift"},
}};

struct ProjectInfo {
  std::vector<std::string> languages;  // in PROJECT_MARKERS order, each once
  std::optional<std::string> repo;     // the repository root's folder name
};

// The nearest of `start` and its ancestors that holds an entry named ".git" of any kind
// (links followed), as a prefix of `start`. Ancestors are taken lexically (no link or ".."
// resolving); a relative `start` ends with the empty path, that is the working folder. Any
// failure to look counts as absent; nothing when no folder up to the top holds one.
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& start);

// The repository `start` lies in: its root's folder name (invalid UTF-8 as U+FFFD; none for a
// root without a name such as "/") and the languages of the markers in the root itself
// (never below it); "javascript" is dropped when "typescript" is there. Outside a repository,
// no languages and no name. Never fails.
ProjectInfo detect_project(const std::filesystem::path& start);

}  // namespace qb::core
