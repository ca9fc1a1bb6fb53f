/*
 * Collects a session's files from two sources, its chat transcript and the record of files the
 * user made, and gives them out as a list or as the view of one file. The queries that take a
 * session id all go through folder_and_touched_files and gather their data afresh on each call.
 */
#include "session/api/session_files.hpp"

#include "session/api/chat_log.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/workspace/files_made.hpp"
#include "session/workspace/git_status.hpp"

namespace qb::session::api {
namespace {

// The session's folder and the files its chat touched or the user made there.
std::pair<std::string, std::vector<grading::TouchedFile>> folder_and_touched_files(
    const live::SessionManager& manager, const std::string& id) {
  // Comes first, so an unknown id throws before the transcript is read.
  std::string folder = session_folder(manager, id);
  std::vector<std::string> made = workspace::files_made_for(manager, id);
  auto touched = grading::touched_files(session_transcript(manager, id), folder, made);
  return {std::move(folder), std::move(touched)};
}

}  // namespace

std::vector<grading::TouchedFile> session_touched_files(const live::SessionManager& manager, const std::string& id) {
  return folder_and_touched_files(manager, id).second;
}

std::vector<grading::TouchedFile> session_files(const live::SessionManager& manager, const std::string& id) {
  std::vector<grading::TouchedFile> files = session_touched_files(manager, id);
  // Works on the list in place and is the one step that sets this result apart from
  // session_touched_files.
  workspace::git_status(files);
  return files;
}

workspace::FileView session_file_view(const live::SessionManager& manager, const std::string& id,
                                      const std::string& path) {
  auto [folder, touched] = folder_and_touched_files(manager, id);
  return workspace::view_file(touched_paths(touched), folder, id, path);
}

std::vector<workspace::TouchedPath> touched_paths(const std::vector<grading::TouchedFile>& files) {
  std::vector<workspace::TouchedPath> out;
  out.reserve(files.size());
  // Order and duplicates are kept as they come.
  for (const auto& f : files) out.push_back({f.path, f.display});
  return out;
}

}  // namespace qb::session::api
