// Stale learnings: the files a learning names, looked up in the folder of the session it came from.
#include <array>
#include <filesystem>
#include <system_error>

#include "memory/maintain/marks.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::maintain {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 21> kCodeExtensions = {
    "rs", "ts", "js", "py", "go", "md", "sh", "kt", "rb", "tsx", "jsx",
    "yml", "css", "sql", "toml", "json", "yaml", "java", "html", "lock", "swift"};

// A path comes out bare from quotes, brackets or a line suffix: "(src/a.rs:12)" gives "src/a.rs"
// and "12", and the second is dropped later for having no slash.
bool splits_words(char32_t c) {
  if (is_white_space(c)) return true;
  switch (c) {
    case '`': case '\'': case '"': case '(': case ')': case ',':
    case ':': case ';': case '<': case '>': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// Whether the path's metadata can be read, links followed; every error counts as missing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  // The order matters: status fills ec before the right-hand side reads it.
  return fs::exists(fs::status(path, ec)) && !ec;
}

}  // namespace

bool has_code_extension(std::string_view word) {
  size_t dot = word.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The match is exact and case-sensitive: "a.test.ts" yields "ts" and passes, "a.TS" does not.
  std::string_view ext = word.substr(dot + 1);
  for (auto known : kCodeExtensions)
    if (ext == known) return true;
  return false;
}

std::vector<std::string> path_mentions(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : runs_of(text, [](char32_t c) { return !splits_words(c); })) {
    while (!word.empty() && (word.back() == '.' || word.back() == '!' || word.back() == '?')) word.remove_suffix(1);
    if (word.empty() || word.find('/') == std::string_view::npos) continue;
    // Only relative paths can be looked up under the session folder; joining an absolute one with
    // fs::path's "/" would discard the folder.
    if (word.front() == '-' || word.front() == '/' || word.front() == '~') continue;
    if (has_code_extension(word)) out.emplace_back(word);
  }
  return out;
}

TextMap find_stale(const EpisodeMap& episodes, const TextMap& session_folders, const TextMap& episode_sessions) {
  TextMap stale;
  for (const auto& [uuid, episode] : episodes) {
    auto session = episode_sessions.find(uuid);
    // Without a known session and folder there is nowhere to look, so the learning stays unmarked.
    if (session == episode_sessions.end()) continue;
    auto folder_text = session_folders.find(session->second);
    if (folder_text == session_folders.end()) continue;
    const fs::path folder(folder_text->second);

    // A mention counts only while its first folder is still part of this project.
    std::vector<std::string> mentions;
    // For "src/old/a.py" this tests "src" alone. A path whose first folder is absent may belong to
    // another project, so its absence is no sign of staleness.
    for (auto& m : path_mentions(text::why_instead_text(episode)))
      if (path_exists(folder / m.substr(0, m.find('/')))) mentions.push_back(std::move(m));
    if (mentions.empty()) continue;
    std::error_code ec;
    // A folder that is gone or unreadable says nothing about its files, so no mark is given.
    if (!fs::is_directory(folder, ec) || ec) continue;

    // One surviving file is enough to keep the learning from being stale.
    bool present = false;
    for (const auto& m : mentions)
      if (path_exists(folder / m)) {
        present = true;
        break;
      }
    if (present) continue;
    std::string names;
    for (const auto& m : mentions) names += (names.empty() ? "" : ", ") + m;
    stale[uuid] = "mentions " + names + ", no longer in the project";
  }
  return stale;
}

}  // namespace qb::memory::maintain
