// The sessions as the application runs them: the session loader with the grading store
// (trust.json and grades.jsonl in the data folder) answering permission requests and agents'
// file requests, and git worktrees that are tidied away on close and brought back on reopen.
#pragma once

#include <filesystem>

#include "session/live/registry.hpp"
#include "session/runtime/loader.hpp"

namespace qb::session::api {

// load_sessions_with_grading with GitWorktrees; `options.grading` and `options.worktrees` are
// replaced, the rest is passed on.
live::SessionManager load_app_sessions(const std::filesystem::path& data_dir, live::EventSink emit,
                                          runtime::LoadOptions options = {});

}  // namespace qb::session::api
