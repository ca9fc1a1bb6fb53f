// Changing the files of a session's folder from the workbench: save an edited file (refused as a
// conflict when it changed since it was opened, told by its version stamp), create a file or
// folder, rename or move an entry, delete entries to the Trash or for good. Paths go through the
// folder rules, nothing inside a ".git" folder changes, and the git status cache is emptied
// before every change.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::workspace {

// The largest text a save takes.
inline constexpr size_t kMaxSavedText = 10485760;
// Files up to this size are stamped by content, larger ones by time and size.
inline constexpr uint64_t kStampedByContent = 524288;

// "h" + FNV-1a 64 of the content (16 hex digits) for a regular file up to 512 KiB; "m" + the
// modification time in nanoseconds + "-" + the size for a larger one; nothing for anything else
// (missing, unreadable, a folder, a FIFO or device).
std::optional<std::string> file_version_stamp(const std::filesystem::path& path);

// Replaces the file atomically (readers see the old or the new content), creating its parent
// folders and keeping its permissions. Throws "can't create {parent}" or "can't write {name}"
// with the system error as cause.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

struct SaveResult {
  bool saved = false;
  std::optional<std::string> conflict;  // "exists", "deleted" or "changed"
  std::optional<std::string> version;
};
void to_json(nlohmann::ordered_json& out, const SaveResult& result);

// Saves `text` at `path` of the session folder unless, without `force`, the file's stamp is not
// `base` (a conflict is an answer, not an error).
SaveResult file_save(const std::string& folder, const std::string& path, const std::string& text,
                     const std::optional<std::string>& base, bool force);
std::optional<std::string> file_version(const std::string& folder, const std::string& path);
// The created file's or folder's full path.
std::string file_create(const std::string& folder, const std::string& path, bool dir);
// The destination's full path. A rename that only changes letter case may land on an existing
// name only when that name is the same file (a file system that ignores case).
std::string file_rename(const std::string& folder, const std::string& from, const std::string& to);
void file_delete(const std::string& folder, const std::vector<std::string>& paths, bool permanent);

}  // namespace qb::session::workspace
