// Git worktrees for sessions: a session can run in a worktree of its own, on a branch "qb/"
// and a short name, in ~/.quillbarrow/worktrees/{repository}/{short name}, so that the agent's
// work stays off the user's checkout. Closing the session removes a clean worktree (the branch
// stays); reopening it checks the branch out again. Unlike the read-only questions, these git runs
// must succeed and report git's own complaint.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/live/registry.hpp"
#include "session/live/worktrees.hpp"

namespace qb::session::workspace {

// git's trimmed standard output for `args` run in `folder`. Throws "couldn't run git" (the start
// error as cause) or "git {args joined by spaces}: {git's trimmed standard error}".
std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// $HOME/.quillbarrow/worktrees. Throws "no home folder" when HOME is unset.
std::filesystem::path worktrees_dir();

// Makes a worktree of the repository holding `folder` in `worktrees` (see above), its short name
// the first 8 ASCII letters and digits of `name_source`, branched from the checked-out branch (or
// the commit, on a detached HEAD). Throws "{folder} isn't in a git repository", the error of
// making the parent folder, or that of a git run.
Worktree new_session_worktree(const std::filesystem::path& worktrees, const std::filesystem::path& folder,
                              std::string_view name_source);

// Removes the worktree when it is there and has no changes (nothing staged, changed or
// untracked); returns whether it was kept (there with changes). Throws a git run's error.
bool remove_worktree(const Worktree& worktree);

// Checks the worktree's branch out again at its path, unless something is there already.
// Throws a git run's error.
void add_worktree(const Worktree& worktree);

// A new agent session in a new worktree of the repository holding `cwd` (checked as any session
// folder), its worktree in worktrees_dir().
// Throws the errors of check_folder, worktrees_dir and new_session_worktree; then no session is made.
SessionInfo create_worktree_session(const live::SessionManager& manager, const std::optional<std::string>& cwd);

// What the runtime calls on close and reopen.
class GitWorktrees : public live::Worktrees {
 public:
  void restore_worktree(const Worktree& worktree) override { add_worktree(worktree); }
  bool remove_worktree(const Worktree& worktree) override { return workspace::remove_worktree(worktree); }
};

}  // namespace qb::session::workspace
