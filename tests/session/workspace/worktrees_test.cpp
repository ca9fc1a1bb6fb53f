// Session worktrees on real repositories: made on their own branch in the home's worktrees
// folder, kept when they hold changes, removed when clean, brought back when a session reopens.
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "session/workspace/workspace_testing.hpp"
#include "session/workspace/worktrees.hpp"
#include "testing/errors.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::write_file;
using test::git_commit_all;
using test::git_in;
using test::git_init;

class WorktreeTest : public runtime::test::RuntimeTest {
 protected:
  // The commit is needed because a worktree's branch has to start from one, and a.txt later shows
  // that a checkout really took place.
  WorktreeTest() {
    repo = work / "app";
    git_init(repo);
    write_file(repo / "a.txt", "a\n");
    git_commit_all(repo, "first");
    // The worktree commands take the author from the environment's config.
    env.set("GIT_CONFIG_GLOBAL", "/dev/null").set("GIT_CONFIG_NOSYSTEM", "1");
  }
  fs::path repo;
};

TEST_F(WorktreeTest, MadeOnItsOwnBranchFromTheCheckedOutOne) {
  git_in(repo, {"checkout", "-q", "-b", "feature"});
  // The repository is given as "app/." and recorded as "app". From the long id only the first
  // eight characters, "1f0c9a2e", go into the folder and the branch.
  Worktree made = new_session_worktree(home / "wt", repo / ".", "1f0c9a2e-77aa-4bbb-8ccc-000000000000");
  // The last field is the base, the branch that was checked out when the worktree was made.
  EXPECT_EQ(made, (Worktree{repo.string(), (home / "wt" / "app" / "1f0c9a2e").string(), "qb/1f0c9a2e", "feature"}));
  EXPECT_TRUE(fs::exists(home / "wt" / "app" / "1f0c9a2e" / "a.txt"));
  EXPECT_EQ(git_in(made.path, {"symbolic-ref", "--short", "HEAD"}), "qb/1f0c9a2e\n");

  // The same short name again: git refuses the branch that exists.
  std::string error = error_of([&] { new_session_worktree(home / "wt2", repo, "1f0c9a2e"); });
  // The message is the git command's arguments followed by what git printed, without the final
  // newline. A different parent folder, wt2, was used so that the branch is the only thing in the
  // way.
  EXPECT_EQ(error, "git worktree add -b qb/1f0c9a2e " + (home / "wt2" / "app" / "1f0c9a2e").string() +
                       " feature: Preparing worktree (new branch 'qb/1f0c9a2e')\n"
                       "fatal: a branch named 'qb/1f0c9a2e' already exists");
}

TEST_F(WorktreeTest, DetachedHeadBranchesFromTheCommit) {
  std::string commit = git_in(repo, {"rev-parse", "HEAD"});
  // Removes the newline that ends git's output, so the id can be compared with the base.
  commit.pop_back();
  git_in(repo, {"checkout", "-q", "--detach"});
  Worktree made = new_session_worktree(home / "wt", repo, "abc-def-0123456789");
  // A detached HEAD has no branch name to record, so the base is the full commit id.
  EXPECT_EQ(made.base, commit);
  // Dashes are dropped before the cut to eight characters: "abc-def-0123456789" becomes
  // "abcdef0123456789" and then "abcdef01".
  EXPECT_EQ(made.branch, "qb/abcdef01");
}

TEST_F(WorktreeTest, FoldersOutsideRepositoriesAndNoHome) {
  EXPECT_EQ(error_of([&] { new_session_worktree(home / "wt", work, "12345678"); }),
            work.string() + " isn't in a git repository");
  EXPECT_EQ(error_of([&] { create_worktree_session(manager, work.string()); }),
            work.string() + " isn't in a git repository");
  {
    // Sessions are read under the registry's lock, and the block releases it before the next call
    // on the manager. The empty list shows that the failed creation left no session behind.
    auto lock = live::lock_registry(manager);
    EXPECT_TRUE(manager->registry.sessions.empty());
  }
  env.set("HOME", std::nullopt);
  EXPECT_EQ(error_of([&] { create_worktree_session(manager, repo.string()); }), "no home folder");
  // Compares just the first 20 characters, the length of "git no-such-command:", because the rest
  // is git's own wording.
  EXPECT_EQ(error_of([&] { run_git(work, {"no-such-command"}); }).substr(0, 20), "git no-such-command:");
}

TEST_F(WorktreeTest, KeptWhenChangedRemovedWhenCleanBroughtBack) {
  Worktree made = new_session_worktree(home / "wt", repo, "11112222");
  write_file(fs::path(made.path) / "untracked.txt", "u");
  // True means the worktree was kept. One untracked file is enough for that.
  EXPECT_TRUE(remove_worktree(made));
  EXPECT_TRUE(fs::exists(made.path));

  fs::remove(fs::path(made.path) / "untracked.txt");
  git_in(made.path, {"commit", "-q", "--allow-empty", "-m", "session work"});
  // The extra commit doesn't count as a change to keep the folder for: it lives on the branch,
  // which outlasts the folder.
  EXPECT_FALSE(remove_worktree(made));
  EXPECT_FALSE(fs::exists(made.path));
  // Gone already: nothing to do, no git run (the repository may be gone too).
  EXPECT_FALSE(remove_worktree(Worktree{"/nonexistent", made.path, made.branch, made.base}));

  add_worktree(made);
  // The newest commit being "session work" shows that the old branch was checked out again and not
  // a new one started from the base.
  EXPECT_EQ(git_in(made.path, {"log", "-1", "--format=%s"}), "session work\n");
  // There already: nothing runs (a bogus repository would fail any git run).
  add_worktree(Worktree{"/nonexistent", made.path, made.branch, made.base});
}

TEST_F(WorktreeTest, SessionsCloseAndReopenThroughTheRuntime) {
  // Loads the manager again with the git-backed worktrees plugged in, so that closing and
  // reopening a session below acts on real folders.
  manager = load(runtime::LoadOptions{.worktrees = std::make_shared<GitWorktrees>()});
  SessionInfo info = create_worktree_session(manager, repo.string());
  ASSERT_TRUE(info.worktree);
  fs::path path = info.worktree->path;
  EXPECT_EQ(path.parent_path(), home / ".quillbarrow" / "worktrees" / "app");
  EXPECT_EQ(info.cwd, path.string());
  // Folder and branch share the same short name, so one can be derived from the other.
  EXPECT_EQ(info.worktree->branch, "qb/" + path.filename().string());
  EXPECT_TRUE(fs::exists(path / "a.txt"));

  runtime::close_session(manager, info.id);
  // The worktree was clean, so closing the session removed its folder. Reopening has to bring it
  // back at the same path, because the session's cwd points there.
  EXPECT_FALSE(fs::exists(path));
  runtime::reopen_session(manager, info.id);
  EXPECT_TRUE(fs::exists(path / "a.txt"));

  write_file(path / "dirty.txt", "d");
  runtime::close_session(manager, info.id);
  // With an untracked file in the worktree, closing the session leaves the folder and the file
  // where they are.
  EXPECT_TRUE(fs::exists(path / "dirty.txt"));
}

}  // namespace
}  // namespace qb::session::workspace
