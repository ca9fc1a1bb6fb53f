// What the viewer and editor beside a session get for one file: its text (or picture, or why
// there is none), a language hint, the diff git shows for it, the version stamp a later save
// names, and why it can't be edited here when it can't. A session may view the files of its
// folder and the files its agent touched elsewhere.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/workspace/git_status.hpp"

namespace qb::session::workspace {

// A file the session's agent touched: its recorded path and the form the UI shows it in.
struct TouchedPath {
  std::string path;
  std::string display;
};

inline constexpr uint64_t kMaxShownImage = 4194304;

struct FileContent {
  std::string kind{};  // "text", "markdown", "image", "binary", "too_large" or "missing"
  std::string text{};  // text and markdown
  bool truncated = false;
  std::string mime{};  // image
  std::string data{};  // image: base64
  uint64_t size = 0; // binary and too_large
};

struct FileView {
  std::string path;
  std::string display;
  std::optional<std::string> language;
  FileContent content;
  std::optional<FileDiff> diff;
  std::optional<std::string> version;
  std::optional<std::string> readonly;
};

void to_json(nlohmann::ordered_json& out, const FileContent& content);
void to_json(nlohmann::ordered_json& out, const FileView& view);

// The view of `path` (as sent) for the session `session_id` in `folder`, whose agent touched the
// files `touched`. Only regular files are read. Throws "{path} isn't in this session's folder or a
// file it touched" and "{path} isn't there"; everything else degrades to a value.
FileView view_file(const std::vector<TouchedPath>& touched, const std::string& folder, std::string_view session_id,
                   const std::string& path);

}  // namespace qb::session::workspace
