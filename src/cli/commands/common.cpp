#include "cli/commands/common.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/config.hpp"
#include "core/data_dir.hpp"

namespace qb::cli::commands {

namespace fs = std::filesystem;

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void note(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

core::store::Store open_store() { return core::store::Store::open(core::default_store_path()); }

core::llm::Llm load_llm() { return core::llm::Llm::from_config(core::Config::load().llm); }

std::string_view status_marker(core::store::TaskStatus status) {
  switch (status) {
    case core::store::TaskStatus::todo: return "○";
    case core::store::TaskStatus::in_progress: return "◐";
    case core::store::TaskStatus::blocked: return "⊘";
    case core::store::TaskStatus::done: return "●";
    case core::store::TaskStatus::cancelled: return "✕";
  }
  return "?";
}

std::string_view criterion_box(const std::optional<bool>& met) {
  if (!met) return "☐";
  return *met ? "☑" : "☒";
}

std::string minute_text(Time t) { return time_text(t, ' ', TimeDigits::minutes, ""); }

std::string_view first_line(std::string_view text) {
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<fs::path> find_git_ancestor(const fs::path& start) {
  fs::path folder = start;
  while (true) {
    std::error_code ec;
    if (fs::exists(folder / ".git", ec) && !ec) return folder;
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
  for (const auto& [file, language] : kMarkers) {
    std::error_code ec;
    if (!fs::exists(*root / file, ec) || ec) continue;
    bool seen = false;
    for (const auto& l : context.languages) seen = seen || l == language;
    if (!seen) context.languages.emplace_back(language);
  }
  bool typescript = false;
  for (const auto& l : context.languages) typescript = typescript || l == "typescript";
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
