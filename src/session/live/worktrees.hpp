// What the runtime asks of a session's git worktree: bring it back when a closed session is
// reopened, and tidy it away when the session closes. The session API implements this; until it
// is wired in, KeepWorktrees touches nothing (a worktree is never removed by accident).
#pragma once

#include "session/types.hpp"

namespace qb::session::live {

// Called without the registry lock; may run git.
class Worktrees {
 public:
  virtual ~Worktrees() = default;
  // Makes the worktree's folder exist again (nothing when it exists). Throws the error of a
  // git run that failed.
  virtual void restore_worktree(const Worktree& worktree) = 0;
  // Removes the worktree unless it is missing or holds uncommitted changes; returns whether it
  // was kept. Throws the error of a git run that failed.
  virtual bool remove_worktree(const Worktree& worktree) = 0;
};

class KeepWorktrees : public Worktrees {
 public:
  void restore_worktree(const Worktree&) override {}
  bool remove_worktree(const Worktree&) override { return true; }
};

}  // namespace qb::session::live
