/*
 * Makes, removes and restores session worktrees by running git, with run_git turning a non-zero
 * exit into an exception. The Worktree record made at creation carries the repository, path,
 * branch and base, and the later steps work from it alone. Removal leaves the branch in place,
 * which is what lets add_worktree check it out again.
 */
#include "session/workspace/worktrees.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "core/data_dir.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/proc/bounded_run.hpp"
#include "platform/text/unicode.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/workspace/folder_rules.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

std::string trimmed_text(std::string_view bytes) { return std::string(trim_white_space(utf8_lossy(bytes))); }

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

std::string run_git(const fs::path& folder, const std::vector<std::string>& args) {
  SpawnOptions options;
  // The file-system monitor is only a speed-up; a repository's config must not run a program
  // of its choice through it. No prompt may wait for an answer nobody can give.
  options.argv = {"git", "-c", "core.fsmonitor=false", "-C", folder.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  CapturedRun run;
  try {
    run = run_captured(std::move(options));
  } catch (const Error& e) {
    Error error(e);
    error.context("couldn't run git");
    throw error;
  }
  if (!run.status.success()) fail("git {}: {}", joined(args), trimmed_text(run.err));
  return trimmed_text(run.out);
}

fs::path worktrees_dir() {
  const char* home = std::getenv("HOME");
  if (!home) fail("no home folder");
  return fs::path(home) / ".quillbarrow" / "worktrees";
}

Worktree new_session_worktree(const fs::path& worktrees, const fs::path& folder, std::string_view name_source) {
  std::string repo;
  try {
    repo = run_git(folder, {"rev-parse", "--show-toplevel"});
  } catch (const Error&) {
    fail("{} isn't in a git repository", folder.string());
  }
  std::string base;
  try {
    // symbolic-ref fails on a detached HEAD, and the commit id then serves as the base.
    base = run_git(repo, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  } catch (const Error&) {
    base = run_git(repo, {"rev-parse", "HEAD"});
  }
  // Letters and digits alone are valid in both a folder and a branch name. A source starting
  // "3f2a9c1e-77b0" gives "3f2a9c1e" and the branch "qb/3f2a9c1e".
  std::string short_name;
  for (char c : name_source) {
    if (short_name.size() == 8) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) short_name += c;
  }
  std::string folder_name = utf8_lossy(fs::path(repo).filename().string());
  // A repository at the file system's root has no last name.
  if (folder_name.empty()) folder_name = "repo";
  fs::path parent = worktrees / folder_name;
  std::error_code ec;
  core::create_folders(parent, ec);
  if (ec) throw os_error(ec.value());
  fs::path path = parent / short_name;
  std::string branch = "qb/" + short_name;
  run_git(repo, {"worktree", "add", "-b", branch, path.string(), base});
  return Worktree{repo, path.string(), branch, base};
}

bool remove_worktree(const Worktree& worktree) {
  if (!entry_at(worktree.path)) return false;
  // Porcelain output is empty when nothing is staged, changed or untracked. Ignored files are not
  // listed, so they don't keep a worktree.
  if (!run_git(worktree.path, {"status", "--porcelain"}).empty()) return true;
  // Run from the main repository, since the worktree's own folder is about to go.
  run_git(worktree.repo, {"worktree", "remove", worktree.path});
  return false;
}

void add_worktree(const Worktree& worktree) {
  if (entry_at(worktree.path)) return;
  // If the folder was deleted by other means, git still has it registered and would refuse to add
  // the same path; prune drops such entries.
  run_git(worktree.repo, {"worktree", "prune"});
  // No -b here: the branch exists already and holds the session's commits.
  run_git(worktree.repo, {"worktree", "add", worktree.path, worktree.branch});
}

SessionInfo create_worktree_session(const live::SessionManager& manager, const std::optional<std::string>& cwd) {
  std::string folder = runtime::check_folder(manager, cwd);
  fs::path root = worktrees_dir();
  // The folder is checked before this, and the session is created after it because it runs in the
  // new path. The random id supplies the short name.
  Worktree worktree = new_session_worktree(root, folder, uuid_v4());
  runtime::CreateArgs args;
  args.folder = worktree.path;
  args.agent = true;
  args.worktree = worktree;
  return runtime::create_session(manager, args);
}

}  // namespace qb::session::workspace
