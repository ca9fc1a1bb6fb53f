// The files of a session for the workbench: those its agent read, edited, wrote or named in its
// chat, and those the user made through the file commands; and the view of one of them.
#pragma once

#include <string>
#include <vector>

#include "session/grading/touched_files.hpp"
#include "session/live/registry.hpp"
#include "session/workspace/file_view.hpp"

namespace qb::session::api {

// The touched files with their git state. Throws "no session {id}".
std::vector<grading::TouchedFile> session_files(const live::SessionManager& manager, const std::string& id);
// The same without the git state.
std::vector<grading::TouchedFile> session_touched_files(const live::SessionManager& manager, const std::string& id);
// The view of `path` (as sent) among the session's folder and touched files. Throws
// "no session {id}" and view_file's errors.
workspace::FileView session_file_view(const live::SessionManager& manager, const std::string& id,
                                      const std::string& path);

// The touched files as the file view and the search take them.
std::vector<workspace::TouchedPath> touched_paths(const std::vector<grading::TouchedFile>& files);

}  // namespace qb::session::api
