// Walking a folder tree with its ignore files applied: `.gitignore` files, the repository's
// info/exclude and the user's global excludes file inside a git repository (git's rules, as
// `git check-ignore --no-index` applies them), and `.ignore` files anywhere, which take
// precedence over all of git's. Hidden entries are walked like any other; links are reported and
// never followed; an entry named `.git` is never reported or entered.
//
// Entries stream out one at a time: memory follows the depth of the tree and the size of the
// folders on the current path, never the size of the tree. The walk is iterative (any depth),
// and since links are not followed it cannot loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace qb {

enum class EntryKind { file, folder, link, other };

struct WalkEntry {
  std::filesystem::path path;  // the start folder joined with the entry's relative path
  EntryKind kind = EntryKind::file;
  bool ignored = false;        // true only when ignored entries were asked for
  size_t depth = 1;            // 1 for the start folder's own entries
};

struct WalkOptions {
  // Report ignored entries too, marked. An ignored folder is reported but never entered: what it
  // holds is ignored with it, and git's "!" lines cannot bring it back.
  bool include_ignored = false;
  // The deepest level reported: 1 lists the start folder's own entries only.
  size_t max_depth = SIZE_MAX;
  // Apply .gitignore files outside git repositories as well, and info/exclude of repositories
  // found on the way; otherwise git's rules hold inside a repository only.
  bool git_rules_outside_repositories = false;
  // Apply the user's global excludes file in repositories (git does).
  bool global_excludes = true;
  // A folder inside the walk that cannot be read, or an ignore file above the start folder that
  // cannot be read, ends the walk with an error; otherwise it is passed over in silence (what
  // could be read of it is kept). Ignore files inside the walk that cannot be read never stop it.
  bool stop_at_unreadable = false;
};

// A walk of the tree below one folder, depth first: a folder comes just before what it holds,
// and names within a folder come in byte order.
//
// Which rules apply is decided as git decides it: the ignore files of the folders above the
// start count as well as those inside, each relative to its own folder; a folder holding `.git`
// (a folder or a file) starts a repository, and git's rules of the folders above it no longer
// apply inside it. When the start folder itself, or a folder above it, is ignored by the rules
// of the folders above, everything in the walk is ignored. Whether git tracks a file is not
// looked at: a tracked file that a rule matches is reported ignored.
class FolderWalk {
 public:
  // Resolves `start` and reads the ignore files above it. Throws Error "reading {start}" with
  // the system error as cause when it is not a folder that can be opened; with
  // stop_at_unreadable, Error "reading {file}" when an ignore file above it cannot be read.
  explicit FolderWalk(const std::filesystem::path& start, WalkOptions options = {});
  ~FolderWalk();
  FolderWalk(FolderWalk&&) noexcept;
  FolderWalk& operator=(FolderWalk&&) noexcept;

  // The next entry, or none when the walk is over. Throws Error "reading {folder}" with the
  // system error as cause only with stop_at_unreadable.
  std::optional<WalkEntry> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qb
