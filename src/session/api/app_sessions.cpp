/*
 * Puts a fresh GitWorktrees into its own copy of the options, then moves options and event sink
 * into the grading loader, whose session manager it returns.
 */
#include "session/api/app_sessions.hpp"

#include <memory>

#include "session/grading/grading_store.hpp"
#include "session/workspace/worktrees.hpp"

namespace qb::session::api {

live::SessionManager load_app_sessions(const std::filesystem::path& data_dir, live::EventSink emit,
                                          runtime::LoadOptions options) {
  options.worktrees = std::make_shared<workspace::GitWorktrees>();
  return grading::load_sessions_with_grading(data_dir, std::move(emit), std::move(options));
}

}  // namespace qb::session::api
