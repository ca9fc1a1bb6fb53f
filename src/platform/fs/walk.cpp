#include "platform/fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/git_excludes.hpp"
#include "platform/fs/ignore_file.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

constexpr size_t kNoRepository = SIZE_MAX;

struct Child {
  std::string name;
  EntryKind kind;
};

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

// The entries of a folder (without "." and ".."), sorted by name, or the errno of the failure.
// The folder itself is not followed when it is a link.
int read_children(const std::string& folder, std::vector<Child>& out) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (entry->d_type) {
      case DT_REG: kind = EntryKind::file; break;
      case DT_DIR: kind = EntryKind::folder; break;
      case DT_LNK: kind = EntryKind::link; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        kind = kind_of(st.st_mode);
        break;
      }
      default: kind = EntryKind::other;
    }
    out.push_back({std::string(name), kind});
  }
  ::closedir(dir);
  if (err != 0) return err;
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return 0;
}

// An ignore file's patterns. Missing, or not a regular file, it has none; like git, a link in
// its place inside a working tree is not followed (`follow_link` for files outside one).
// Returns the errno of another failure.
int read_ignore_file(const std::string& path, bool follow_link, IgnoreFile& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  std::string text;
  const int err = read_all(fd, text);
  ::close(fd);
  if (err == 0) out = IgnoreFile::parse(text);
  return err;
}

// The rules one folder adds and, for the folders of the walk, its entries still to report.
struct Frame {
  std::string abs;          // resolved path text of the folder
  size_t rel_start = 0;     // where the part below this folder starts in a path text under it
  fs::path shown;           // the folder as reported
  size_t depth = 0;         // 0 for the start folder and the folders above it
  size_t git_base = kNoRepository;  // the frame where git's rules in force here begin
  IgnoreFile gitignore, ignore;
  std::vector<IgnoreFile> repo_files;  // at a repository's top: global excludes, info/exclude
  std::vector<Child> children;
  size_t next = 0;
};

std::string child_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

struct FolderWalk::State {
  WalkOptions options;
  std::vector<Frame> frames;  // the folders above the start, the start, then the folders entered
  size_t start_index = 0;
  bool inside_ignored = false;  // the start folder or one above it is ignored
  // A folder just reported, to be entered on the next call.
  std::optional<std::pair<std::string, WalkEntry>> pending;

  // How the rules of the current frames judge `abs`, a path text below the deepest frame.
  bool is_ignored(std::string_view abs, bool is_folder) const {
    auto decide = [&](const IgnoreFile& file, const Frame& frame) {
      return file.empty() ? IgnoreMatch::none : file.match(abs.substr(frame.rel_start), is_folder);
    };
    for (size_t i = frames.size(); i-- > 0;)
      if (IgnoreMatch m = decide(frames[i].ignore, frames[i]); m != IgnoreMatch::none) return m == IgnoreMatch::ignored;
    size_t base = frames.back().git_base;
    if (base == kNoRepository) return false;
    for (size_t i = frames.size(); i-- > base;)
      if (IgnoreMatch m = decide(frames[i].gitignore, frames[i]); m != IgnoreMatch::none) return m == IgnoreMatch::ignored;
    const Frame& top = frames[base];
    for (size_t i = top.repo_files.size(); i-- > 0;)
      if (IgnoreMatch m = decide(top.repo_files[i], top); m != IgnoreMatch::none) return m == IgnoreMatch::ignored;
    return false;
  }

  // Fills in the rules of `frame`, the folder at `abs`, to be pushed next. `repository`: it holds
  // `.git`; `has_file(name)` whether it holds a regular file by that name (for ancestors it is
  // simply tried). `strict`: a failure to read one of its own ignore files is an error.
  template <typename HasFile>
  void add_rules(Frame& frame, bool repository, HasFile has_file, bool strict) {
    size_t index = frames.size();
    size_t parent_base = frames.empty() ? kNoRepository : frames.back().git_base;
    if (repository) frame.git_base = index;
    else if (parent_base != kNoRepository) frame.git_base = parent_base;
    else if (options.git_rules_outside_repositories) frame.git_base = 0;  // from the root down
    auto read = [&](const char* name, IgnoreFile& into) {
      if (!has_file(name)) return;
      std::string path = child_path(frame.abs, name);
      if (int err = read_ignore_file(path, false, into); err != 0 && strict) throw os_error(err, "reading " + path);
    };
    read(".ignore", frame.ignore);
    if (frame.git_base != kNoRepository) read(".gitignore", frame.gitignore);
    if (repository) {
      for (const fs::path& file : repository_exclude_files(frame.abs, options.global_excludes)) {
        IgnoreFile rules;
        read_ignore_file(file.string(), true, rules);  // like git, an unreadable one is passed over
        frame.repo_files.push_back(std::move(rules));
      }
    }
  }

  // Enters the folder reported as `entry`. False when it cannot be read and the walk goes on.
  bool enter(std::string abs, const WalkEntry& entry) {
    Frame frame;
    if (int err = read_children(abs, frame.children); err != 0) {
      if (options.stop_at_unreadable) throw os_error(err, "reading " + entry.path.string());
      return false;
    }
    frame.rel_start = abs.size() + 1;
    frame.abs = std::move(abs);
    frame.shown = entry.path;
    frame.depth = entry.depth;
    absorb_children(frame, false);
    frames.push_back(std::move(frame));
    return true;
  }

  // Adds the rules of a folder whose entries are read, and drops its `.git` from them.
  void absorb_children(Frame& frame, bool strict) {
    auto& children = frame.children;
    auto git = std::find_if(children.begin(), children.end(), [](const Child& c) { return c.name == ".git"; });
    bool repository = git != children.end();
    if (repository) children.erase(git);
    add_rules(
        frame, repository,
        [&](std::string_view name) {
          auto it = std::lower_bound(children.begin(), children.end(), name,
                                     [](const Child& c, std::string_view n) { return c.name < n; });
          return it != children.end() && it->name == name && it->kind == EntryKind::file;
        },
        strict);
  }
};

FolderWalk::FolderWalk(const fs::path& start, WalkOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = options;
  const std::string context = "reading " + start.string();
  char* resolved = ::realpath(start.c_str(), nullptr);
  if (!resolved) throw os_error(errno, context);
  std::string real = resolved;
  std::free(resolved);

  // The folders above the start, from the root down: their rules, and whether one of them (or
  // the start) is ignored by the rules above it.
  std::vector<std::string> chain{"/"};
  for (size_t pos = 1; pos < real.size();) {
    size_t slash = real.find('/', pos);
    if (slash == std::string::npos) slash = real.size();
    chain.push_back(real.substr(0, slash));
    pos = slash + 1;
  }
  for (size_t level = 0; level + 1 < chain.size(); ++level) {
    Frame frame;
    frame.abs = chain[level];
    frame.rel_start = level == 0 ? 1 : frame.abs.size() + 1;
    if (level > 0 && !s.inside_ignored) s.inside_ignored = s.is_ignored(frame.abs, true);
    struct stat st;
    bool repository = ::lstat(child_path(frame.abs, ".git").c_str(), &st) == 0;
    s.add_rules(frame, repository, [](std::string_view) { return true; }, options.stop_at_unreadable);
    s.frames.push_back(std::move(frame));
  }

  Frame frame;
  if (int err = read_children(real, frame.children); err != 0) throw os_error(err, context);
  if (chain.size() > 1 && !s.inside_ignored) s.inside_ignored = s.is_ignored(real, true);
  frame.rel_start = real == "/" ? 1 : real.size() + 1;
  frame.abs = real;
  frame.shown = start;
  s.absorb_children(frame, false);
  s.start_index = s.frames.size();
  s.frames.push_back(std::move(frame));
}

FolderWalk::~FolderWalk() = default;
FolderWalk::FolderWalk(FolderWalk&&) noexcept = default;
FolderWalk& FolderWalk::operator=(FolderWalk&&) noexcept = default;

std::optional<WalkEntry> FolderWalk::next() {
  State& s = *state_;
  if (s.pending) {
    auto [abs, entry] = std::move(*s.pending);
    s.pending.reset();
    s.enter(std::move(abs), entry);
  }
  while (s.frames.size() > s.start_index) {
    Frame& frame = s.frames.back();
    if (frame.next == frame.children.size()) {
      s.frames.pop_back();
      continue;
    }
    const Child& child = frame.children[frame.next++];
    std::string abs = child_path(frame.abs, child.name);
    bool is_folder = child.kind == EntryKind::folder;
    bool ignored = s.inside_ignored || s.is_ignored(abs, is_folder);
    if (ignored && !s.options.include_ignored) continue;
    WalkEntry entry{frame.shown / child.name, child.kind, ignored, frame.depth + 1};
    if (is_folder && !ignored && entry.depth < s.options.max_depth) s.pending.emplace(std::move(abs), entry);
    return entry;
  }
  return std::nullopt;
}

}  // namespace qb
