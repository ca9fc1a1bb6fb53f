#include "session/workspace/file_view.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/error.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/workspace/file_ops.hpp"
#include "session/workspace/folder_rules.hpp"
#include "session/workspace/git_query.hpp"
#include "session/workspace/regular_file.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTextRead = kMaxShownText + 4;
constexpr size_t kBinarySniff = 8192;

std::optional<std::string> image_mime(std::string_view extension) {
  static const std::pair<std::string_view, std::string_view> kImages[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}};
  for (const auto& [ext, mime] : kImages) {
    if (ext == extension) return std::string(mime);
  }
  return std::nullopt;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

size_t valid_utf8_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = utf8_length(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

FileContent missing() { return FileContent{"missing"}; }

FileContent read_content(const fs::path& path, const std::optional<std::string>& extension) {
  std::optional<RegularFile> file = open_regular_file(path);
  if (!file) return missing();
  const uint64_t size = static_cast<uint64_t>(file->st.st_size);
  if (std::optional<std::string> mime = extension ? image_mime(*extension) : std::nullopt) {
    if (size > kMaxShownImage) return FileContent{.kind = "too_large", .size = size};
    std::optional<std::string> bytes = read_prefix(*file, kMaxShownImage + 1);
    if (!bytes || bytes->size() > kMaxShownImage) return missing();
    return FileContent{.kind = "image", .mime = *mime, .data = base64_encode(*bytes)};
  }
  std::optional<std::string> bytes = read_prefix(*file, kTextRead);
  if (!bytes) return missing();
  std::string_view sniff = std::string_view(*bytes).substr(0, kBinarySniff);
  if (sniff.find('\0') != std::string_view::npos) return FileContent{.kind = "binary", .size = size};
  if (!is_utf8(*bytes)) {
    if (size <= kMaxShownText) return FileContent{.kind = "binary", .size = size};
    bytes->resize(valid_utf8_prefix(*bytes));
  }
  CappedText capped = cap_text(std::move(*bytes));
  bool markdown = extension && (*extension == "md" || *extension == "mdx" || *extension == "markdown");
  return FileContent{.kind = markdown ? "markdown" : "text",
                     .text = std::move(capped.text),
                     .truncated = capped.truncated || size > kMaxShownText};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FileContent& content) {
  out = nlohmann::ordered_json::object();
  out["kind"] = content.kind;
  if (content.kind == "text" || content.kind == "markdown") {
    out["text"] = content.text;
    out["truncated"] = content.truncated;
  } else if (content.kind == "image") {
    out["mime"] = content.mime;
    out["data"] = content.data;
  } else if (content.kind == "binary" || content.kind == "too_large") {
    out["size"] = content.size;
  }
}

void to_json(nlohmann::ordered_json& out, const FileView& view) {
  using J = nlohmann::ordered_json;
  out = J::object();
  out["path"] = view.path;
  out["display"] = view.display;
  out["language"] = view.language ? J(*view.language) : J(nullptr);
  out["content"] = view.content;
  out["diff"] = view.diff ? J(*view.diff) : J(nullptr);
  out["version"] = view.version ? J(*view.version) : J(nullptr);
  out["readonly"] = view.readonly ? J(*view.readonly) : J(nullptr);
}

FileView view_file(const std::vector<TouchedPath>& touched, const std::string& folder, std::string_view session_id,
                   const std::string& path) {
  std::optional<fs::path> root;
  std::optional<fs::path> resolved;
  try {
    root = session_root(folder);
    resolved = resolve_in_folder(*root, path);
    if (inside_git_dir(*root, *resolved)) resolved.reset();
  } catch (const Error&) {
    resolved.reset();
  }
  const bool in_folder = resolved.has_value();

  FileView view;
  auto match = std::find_if(touched.begin(), touched.end(), [&](const TouchedPath& t) { return t.path == path; });
  if (match != touched.end()) {
    view.path = match->path;
    view.display = match->display;
  } else {
    if (!in_folder) fail("{} isn't in this session's folder or a file it touched", path);
    if (!entry_at(*resolved)) fail("{} isn't there", path);
    view.path = resolved->string();
    std::string relative = folder_relative_text(*root, *resolved);
    view.display = relative == "." ? resolved->string() : relative;
  }

  std::vector<std::optional<std::optional<std::string>>> codes = git_status_codes({view.path});
  std::optional<std::string> git = codes[0] ? *codes[0] : std::nullopt;

  std::optional<std::string> extension;
  fs::path record_path(view.path);
  std::string ext = record_path.extension().string();
  if (ext.size() > 1) extension = ascii_lower(utf8_lossy(ext.substr(1)));
  view.language = extension;

  view.content = read_content(record_path, extension);

  bool git_component = std::any_of(record_path.begin(), record_path.end(), [](const fs::path& p) { return p == ".git"; });
  if (!in_folder) {
    view.readonly = "Outside this session's folder, so it can't be changed here.";
  } else if (git_component) {
    view.readonly = "Files inside .git can't be changed here.";
  } else if (view.content.kind == "text" || view.content.kind == "markdown") {
    struct stat st {};
    if (view.content.truncated) {
      view.readonly = "Too large to edit here.";
    } else if (::stat(record_path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
      view.readonly = "This file is read-only.";
    }
  }
  view.version = file_version_stamp(record_path);
  view.diff = file_diff(view.path, git, session_id);
  return view;
}

}  // namespace qb::session::workspace
