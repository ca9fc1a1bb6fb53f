// The bookkeeping after a successful file command: the files the user made in a session through
// the workbench (created, uploaded, imported, saved) are recorded in files-made.json, kept in step
// with renames and deletions, and the session's listeners are told its files changed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "session/live/registry.hpp"

namespace qb::session::workspace {

// At most this many files are taken from each folder handed to note_files_made.
inline constexpr size_t kMaxFilesPerFolder = 200;

// The paths of the files the session's agent touched, for a rename's bookkeeping; throws when
// they cannot be had (then none count).
using TouchedPaths = std::function<std::vector<std::string>()>;

// A copy of the session's files-made list, newest first.
std::vector<std::string> files_made_for(const live::SessionManager& manager, const std::string& session_id);

// Records `paths` as made in the session; a folder counts as the files found in it (hidden ones
// included, ignore files applied, links not followed, at most 200 per folder).
void note_files_made(const live::SessionManager& manager, const std::string& session_id,
                     const std::vector<std::string>& paths);
// Moves the session's entries at or under `from` to `to`, and records the new paths of the
// `touched` files at or under `from` (`to` alone when there are none and it names a file).
void note_renamed_file(const live::SessionManager& manager, const std::string& session_id, const std::string& from,
                       const std::string& to, const std::vector<std::string>& touched);
// Drops the session's entries at or under each path.
void note_deleted_files(const live::SessionManager& manager, const std::string& session_id,
                        const std::vector<std::string>& paths);
// Raises the `files` event of the session.
void raise_files_event(const live::SessionManager& manager, const std::string& session_id);

// After `command` (file_save, file_create, file_rename, file_delete, file_upload, file_import)
// answered `result` for `args`: notes what it made, renamed or deleted and raises `files`;
// nothing when it saved or placed nothing. Never fails and never changes the answer.
void note_file_changes(const live::SessionManager& manager, const std::string& command, const Json& args,
                       const std::string& session_id, const Json& result, const TouchedPaths& touched);

}  // namespace qb::session::workspace
