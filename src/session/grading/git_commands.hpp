// git by its own options and its subcommands. Its own options say where it works (-C, --git-dir,
// --work-tree, --bare) and what it runs besides (-c settings, --exec-path, -p's pager); the
// shell rules let git be read-only only in the session's own repository. Each subcommand is a
// row of the command table; the readers here say which forms of branch, tag, stash, config,
// worktree, checkout, restore, switch, push and reset only read, change local history, or
// destroy, and which files and paths the subcommands that show contents are pointed at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/grading/command_table.hpp"

namespace qb::session::grading {

struct GitReading {
  std::string sub;                // the subcommand, "" when there is none
  size_t sub_at = 0;              // its place among the arguments
  bool understood = true;         // every option of git's own is known, and so is the subcommand word
  bool runs_code = false;         // a setting or option that runs another program (-c core.pager=...)
  bool settings = false;          // -c settings other than colours: the repository's behaviour changes
  bool pager = false;             // -p: the configured pager runs
  bool bare = false;              // --bare: the folder it runs in is taken for a repository
  std::vector<Argument> folders;  // -C: where it runs, in order
  std::optional<Argument> git_dir, work_tree;
  std::vector<std::string> signature;  // what tells this use apart for trust (settings by digest)
};

GitReading read_git(const std::vector<Argument>& args);

// The repository git finds from `folder` (a canonical path to its git folder), as git looks for
// one: `.git` (a folder, or a file naming one), or the folder itself when it is a git folder, in
// the folder and then in each above it. Nothing when there is none.
std::optional<std::filesystem::path> repository_of(const std::filesystem::path& folder);

void read_git_pathspecs(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_grep(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_branch(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_tag(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_remote(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_reflog(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_stash(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_objects(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_symbolic_ref(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_config(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_worktree(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_commit(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_switch(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_restore(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_checkout(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_push(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_reset(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_git_gc(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);

}  // namespace qb::session::grading
