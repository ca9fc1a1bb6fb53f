// The small files kept beside sessions.json: claude-tabs.txt (ids of the sessions in which the
// app started Claude Code, append-only), trusted-folders.json (folders the user trusts for
// coding agents) and files-made.json (per session, the files made through the workbench).
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::model {

// Notes `session_id` in claude-tabs.txt unless a line already equals it (a "\r" before the line
// feed is not part of the line). A failure is printed as "could not note session {}: {}".
void write_claude_tabs(const std::filesystem::path& data_dir, std::string_view session_id);
// The noted ids (trimmed, blank lines skipped) together with the ids of the plain Claude Code
// sessions, open or recent, found in sessions.json. Unreadable sources add nothing.
std::set<std::string> read_claude_tabs(const std::filesystem::path& data_dir);

// Trusted folders, in the order added, each text once.
struct TrustedFolders {
  std::filesystem::path path;  // trusted-folders.json
  std::vector<std::string> folders;
};

// Never fails: a missing or unreadable file, or one that is not an array of texts, gives none.
TrustedFolders load_trusted_folders(const std::filesystem::path& data_dir);
// Adds the folder's canonical path (or the folder as given when it cannot be canonicalised)
// unless it is there, then rewrites the file. Throws the file error; the list keeps the folder.
void add_trusted_folder(TrustedFolders& trusted, const std::filesystem::path& folder);

// Files made per session id, most recent first.
struct FilesMade {
  std::filesystem::path path;  // files-made.json
  std::map<std::string, std::vector<std::string>> sessions;
};

inline constexpr size_t kMaxFilesMadePerSession = 500;

// Never fails: a missing or unreadable file, or one of another form, gives an empty record.
FilesMade load_files_made(const std::filesystem::path& data_dir);
// Rewrites files-made.json (compact JSON); every failure is ignored.
void save_files_made(const FilesMade& made);

// Records paths just made in a session: each moves to (or enters at) the front, the last given
// first; the list keeps its newest kMaxFilesMadePerSession. No paths: nothing changes or is written.
void record_files_made(FilesMade& made, const std::string& session_id, const std::vector<std::string>& paths);
// After a rename: entries equal to `from` or under `from` + "/" are moved to `to`; written.
void files_made_renamed(FilesMade& made, const std::string& session_id, const std::string& from,
                        const std::string& to);
// After a delete: entries equal to `path` or under it are dropped; written only when one was.
void files_made_deleted(FilesMade& made, const std::string& session_id, const std::string& path);

}  // namespace qb::session::model
