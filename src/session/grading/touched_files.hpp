// The files a session touched: what its agent's successful tool calls read, edited or wrote
// (shell command lines included, following `cd` from one call to the next), the files made in
// it, and the files of its folder mentioned in the user's messages or in tool-call inputs.
// Computed afresh from the transcript on every request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/types.hpp"

namespace qb::session::grading {

struct TouchedFile {
  std::string path;     // normalised; the key of the entry
  std::string display;  // relative to the folder, "~/..." or the full path
  bool read = false, edited = false, written = false, referred = false;
  bool exists = false;              // when the entry was made (links followed)
  std::optional<std::string> git;   // the file's git status, filled by its caller
  bool operator==(const TouchedFile&) const = default;
};

// {path, display, read, edited, written, referred, exists, git}.
nlohmann::ordered_json touched_file_json(const TouchedFile& file);

// Files made first (in list order), then paths from the newest chat item backwards.
std::vector<TouchedFile> touched_files(const std::vector<ChatItem>& items, const std::string& folder,
                                       const std::vector<std::string>& files_made);

// `path` relative to `folder` with "/" separators when inside it; else "~/..." inside HOME;
// else the whole path.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& folder);

// The canonical path when it exists; else "." and ".." taken out and the existing parent
// canonical.
std::filesystem::path normalize_path(const std::filesystem::path& path);

}  // namespace qb::session::grading
