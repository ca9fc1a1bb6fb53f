// The ignore-aware walk, on real trees: git repositories (nested ones included) checked entry by
// entry against `git check-ignore`, and the rules git has no say in (.ignore files, folders
// outside repositories, depth, links, unreadable folders) against fixed expectations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/git_oracle.hpp"
#include "platform/fs/walk.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {
namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;

// Makes the files (and their folders) below `root`.
void make_files(const fs::path& root, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    fs::create_directories((root / file).parent_path());
    testing::write_file(root / file, "");
  }
}

struct Seen {
  EntryKind kind;
  bool ignored;
  size_t depth;
};

// Every entry of a walk, by path relative to the start folder; fails the test on repeats.
std::map<std::string, Seen> walk_all(const fs::path& start, WalkOptions options = {}) {
  std::map<std::string, Seen> seen;
  FolderWalk walk(start, options);
  while (auto entry = walk.next()) {
    std::string rel = entry->path.lexically_relative(start).generic_string();
    EXPECT_TRUE(seen.emplace(rel, Seen{entry->kind, entry->ignored, entry->depth}).second) << "twice: " << rel;
  }
  return seen;
}

// What git says of every path below `start` (relative to it, '/'-separated), each asked of the
// innermost of `repositories` (relative to `start`, "" for `start` itself) that holds it.
std::map<std::string, bool> git_verdicts(const fs::path& start, const std::vector<std::string>& repositories,
                                         const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<std::string>> asked;  // repository -> paths relative to it
  for (const std::string& path : paths) {
    std::string best;
    for (const std::string& repo : repositories)
      if (!repo.empty() && path.compare(0, repo.size() + 1, repo + "/") == 0 && repo.size() > best.size()) best = repo;
    asked[best].push_back(best.empty() ? path : path.substr(best.size() + 1));
  }
  std::map<std::string, bool> verdicts;
  for (const auto& [repo, rel_paths] : asked)
    for (const auto& [rel, ignored] : testing::git_ignored(start / repo, rel_paths))
      verdicts[repo.empty() ? rel : repo + "/" + rel] = ignored;
  return verdicts;
}

// Every path below `start` on disk, links not followed and `.git` left out.
std::vector<std::string> disk_paths(const fs::path& start) {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path().lexically_relative(start).generic_string());
  }
  return paths;
}

// Checks a walk of `start` that reports ignored entries: each entry's verdict is git's, and the
// entries are exactly the paths on disk that no ignored folder holds.
// `min_ignored`: how many entries the fixture makes git ignore at least, so that it exercises the rules.
void expect_walk_matches_git(const fs::path& start, const std::vector<std::string>& repositories,
                             const std::map<std::string, Seen>& seen, size_t min_ignored) {
  std::vector<std::string> paths = disk_paths(start);
  auto verdicts = git_verdicts(start, repositories, paths);
  size_t ignored_count = 0;
  for (const std::string& path : paths) {
    bool under_ignored = false;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      under_ignored = under_ignored || verdicts[path.substr(0, slash)];
    auto it = seen.find(path);
    if (under_ignored) {
      EXPECT_TRUE(it == seen.end()) << path << " is inside an ignored folder but was reported";
      continue;
    }
    ASSERT_TRUE(it != seen.end()) << path << " was not reported";
    EXPECT_EQ(it->second.ignored, verdicts[path]) << path << (verdicts[path] ? " is ignored by git" : " is kept by git");
    ignored_count += verdicts[path];
  }
  EXPECT_GE(ignored_count, min_ignored);
  EXPECT_EQ(seen.size(), static_cast<size_t>(std::count_if(paths.begin(), paths.end(), [&](const std::string& p) {
              return seen.count(p);
            })));
}

// A repository with ignore rules from every source git reads, a nested repository, an ignored
// one, links and hidden entries.
class GitTree : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir / "repo";
    fs::create_directories(repo);
    git({"init", "-q"}, repo);
    testing::write_file(repo / ".gitignore",
                        "*.log\n!keep.log\nbuild/\n/root-only.txt\ndocs/**/*.tmp\n\\#hash\nstar\\*name\nq\\?\n"
                        "space\\ \ntrailing   \nignored-nested/\nlnk/\n!from-global.keep\n");
    testing::write_file(repo / ".git" / "info" / "exclude", "excluded-by-info\n!keep.glob\n");
    testing::write_file(dir / "repo-excludes", "*.glob\n*.repo-global\nfrom-global.*\n");
    git({"config", "core.excludesFile", (dir / "repo-excludes").string()}, repo);
    testing::write_file(home.home() / ".gitconfig", "[core]\n\texcludesFile = ~/user-excludes\n");
    testing::write_file(home.home() / "user-excludes", "*.user-global\n");
    testing::write_file(repo / "a" / ".gitignore", "*.txt\n!important.txt\n/anchored\nsub/deep/\n");
    testing::write_file(repo / "linked-ignore", "linked-pattern\n");
    fs::create_directories(repo / "a" / "b");
    fs::create_symlink("../../linked-ignore", repo / "a" / "b" / ".gitignore");  // git does not follow it
    make_files(repo, {"x.log", "keep.log", "root-only.txt", "#hash", "star*name", "starXname", "q?", "qx", "space ",
                      "trailing", "excluded-by-info", "x.glob", "keep.glob", "x.repo-global", "x.user-global",
                      "from-global.keep", "from-global.other", ".hidden/file", ".env", "build/out.o",
                      "build/keep.log", "docs/c.tmp", "docs/a/b/c.tmp", "docs/a/c.md", "a/x.txt", "a/important.txt",
                      "a/anchored", "a/b/anchored", "a/sub/deep/f", "a/b/sub/deep/g", "a/root-only.txt",
                      "a/b/linked-pattern", "a/b/c/d/e/f.txt", "a/b/c/d/e/f.md"});
    fs::create_directory_symlink("a", repo / "lnk");
    fs::create_symlink("nowhere", repo / "broken.log");

    fs::create_directories(repo / "nested");
    git({"init", "-q"}, repo / "nested");
    testing::write_file(repo / "nested" / ".gitignore", "*.dat\n");
    make_files(repo / "nested", {"x.dat", "x.log", "x.user-global", "x.repo-global", "y.txt", "deeper/z.dat"});
    fs::create_directories(repo / "ignored-nested");
    git({"init", "-q"}, repo / "ignored-nested");
    make_files(repo / "ignored-nested", {"z"});
  }

  testing::PrivateGitHome home;
  TempDir dir;
  fs::path repo;
  const std::vector<std::string> repositories{"", "nested", "ignored-nested"};
};

TEST_F(GitTree, EveryEntryAsGitJudgesIt) {
  auto seen = walk_all(repo, {.include_ignored = true});
  expect_walk_matches_git(repo, repositories, seen, 20);
  // Links are reported as links and not entered; `.git` is never reported.
  EXPECT_EQ(seen.at("lnk").kind, EntryKind::link);
  EXPECT_EQ(seen.at("broken.log").kind, EntryKind::link);
  EXPECT_EQ(seen.count("lnk/x.txt"), 0u);
  EXPECT_EQ(seen.at("a").kind, EntryKind::folder);
  EXPECT_EQ(seen.at("a/b/c/d/e/f.md").depth, 6u);
  for (const auto& [path, entry] : seen) EXPECT_EQ(path.find(".git/"), std::string::npos) << path;
  EXPECT_EQ(seen.count(".git"), 0u);
  EXPECT_EQ(seen.count("nested/.git"), 0u);
}

TEST_F(GitTree, WithoutIgnoredEntriesTheRestIsTheSame) {
  auto all = walk_all(repo, {.include_ignored = true});
  auto kept = walk_all(repo);
  std::map<std::string, Seen> expected;
  for (const auto& [path, entry] : all)
    if (!entry.ignored) expected.emplace(path, entry);
  ASSERT_EQ(kept.size(), expected.size());
  for (const auto& [path, entry] : kept) EXPECT_TRUE(expected.count(path)) << path;
}

TEST_F(GitTree, StartingBelowTheTopAppliesTheRulesAbove) {
  for (const char* sub : {"a", "a/b", "docs", "nested", "nested/deeper"}) {
    SCOPED_TRACE(sub);
    auto seen = walk_all(repo / sub, {.include_ignored = true});
    auto whole = walk_all(repo, {.include_ignored = true});
    ASSERT_FALSE(seen.empty());
    for (const auto& [path, entry] : seen) {
      std::string full = std::string(sub) + "/" + path;
      ASSERT_TRUE(whole.count(full)) << full;
      EXPECT_EQ(entry.ignored, whole.at(full).ignored) << full;
    }
  }
}

TEST_F(GitTree, EverythingInsideAnIgnoredFolderIsIgnored) {
  for (const char* sub : {"build", "a/sub/deep", "ignored-nested"}) {
    SCOPED_TRACE(sub);
    auto seen = walk_all(repo / sub, {.include_ignored = true});
    ASSERT_FALSE(seen.empty());
    for (const auto& [path, entry] : seen) EXPECT_TRUE(entry.ignored) << path;
    EXPECT_TRUE(walk_all(repo / sub).empty());
  }
}

TEST_F(GitTree, OneLevelListing) {
  FolderWalk walk(repo / "a", {.include_ignored = true, .max_depth = 1});
  std::vector<std::string> names;
  while (auto entry = walk.next()) {
    EXPECT_EQ(entry->depth, 1u);
    names.push_back(entry->path.filename().string() + (entry->ignored ? " (ignored)" : ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "anchored (ignored)", "b", "important.txt",
                                             "root-only.txt (ignored)", "sub", "x.txt (ignored)"}));
}

TEST(GitRepositoryFiles, GlobalExcludesDefaultToTheXdgIgnoreFile) {
  testing::PrivateGitHome home;
  TempDir dir;
  fs::path repo = dir / "repo";
  fs::create_directories(repo);
  git({"init", "-q"}, repo);
  testing::write_file(home.config_home() / "git" / "ignore", "*.xdg\n");
  make_files(repo, {"a.xdg", "b.txt", "c/d.xdg"});
  auto seen = walk_all(repo, {.include_ignored = true});
  expect_walk_matches_git(repo, {""}, seen, 2);
  EXPECT_TRUE(seen.at("a.xdg").ignored);
  EXPECT_TRUE(seen.at("c/d.xdg").ignored);
  EXPECT_FALSE(walk_all(repo, {.include_ignored = true, .global_excludes = false}).at("a.xdg").ignored);
}

// A linked worktree's `.git` is a file naming its git folder, which shares the main repository's
// info/exclude and config.
TEST(GitRepositoryFiles, LinkedWorktreeUsesTheMainRepositorysFiles) {
  testing::PrivateGitHome home;
  TempDir dir;
  fs::path main = dir / "main";
  fs::create_directories(main);
  git({"init", "-q"}, main);
  git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "start"}, main);
  git({"worktree", "add", "-q", (dir / "linked").string()}, main);
  testing::write_file(main / ".git" / "info" / "exclude", "*.main-exclude\n");
  testing::write_file(dir / "excludes", "*.main-config\n");
  git({"config", "core.excludesFile", (dir / "excludes").string()}, main);
  make_files(dir / "linked", {"a.main-exclude", "b.main-config", "c.txt", "d/e.main-exclude"});
  ASSERT_TRUE(fs::is_regular_file(dir / "linked" / ".git"));
  auto seen = walk_all(dir / "linked", {.include_ignored = true});
  expect_walk_matches_git(dir / "linked", {""}, seen, 3);
  EXPECT_TRUE(seen.at("b.main-config").ignored);
}

// Git gives no verdict outside a repository, nor on .ignore files: these follow the walker's own
// contract.
TEST(WalkRules, IgnoreFilesAndFoldersOutsideRepositories) {
  testing::PrivateGitHome home;
  TempDir dir;
  fs::path plain = dir / "plain";
  testing::write_file(dir / ".ignore", "*.above\n");
  testing::write_file(dir / ".gitignore", "*.git-above\n");
  make_files(plain, {"x.a", "x.b", "x.above", "x.git-above", "sub/y.a"});
  testing::write_file(plain / ".gitignore", "*.a\n");
  testing::write_file(plain / ".ignore", "*.b\n");

  auto ignored_set = [](const std::map<std::string, Seen>& seen) {
    std::set<std::string> out;
    for (const auto& [path, entry] : seen)
      if (entry.ignored) out.insert(path);
    return out;
  };
  // Outside a repository git's files count only when asked for; .ignore files always, those of
  // the folders above the start as well.
  EXPECT_EQ(ignored_set(walk_all(plain, {.include_ignored = true})), (std::set<std::string>{"x.above", "x.b"}));
  EXPECT_EQ(ignored_set(walk_all(plain, {.include_ignored = true, .git_rules_outside_repositories = true})),
            (std::set<std::string>{"sub/y.a", "x.a", "x.above", "x.b", "x.git-above"}));

  // In a repository .ignore lines outrank git's, wherever each file is.
  fs::path repo = dir / "repo";
  fs::create_directories(repo / "sub");
  git({"init", "-q"}, repo);
  testing::write_file(repo / ".gitignore", "*.c\n");
  testing::write_file(repo / ".ignore", "!keep.c\n*.d\n");
  testing::write_file(repo / "sub" / ".gitignore", "!y.d\n");
  make_files(repo, {"x.c", "keep.c", "x.d", "sub/y.d", "sub/keep.c"});
  EXPECT_EQ(ignored_set(walk_all(repo, {.include_ignored = true})),
            (std::set<std::string>{"sub/y.d", "x.c", "x.d"}));
}

TEST(WalkRules, StartErrors) {
  TempDir dir;
  testing::write_file(dir / "file", "");
  for (const auto& [start, cause] : std::vector<std::pair<fs::path, std::string>>{
           {dir / "file", "Not a directory (os error 20)"}, {dir / "missing", "No such file or directory (os error 2)"}}) {
    try {
      FolderWalk walk(start);
      ADD_FAILURE() << start;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "reading " + start.string());
      EXPECT_EQ(e.causes(), std::vector<std::string>{cause});
    }
  }
}

// A chain of folders deeper than a path can name: the walk goes down as far as paths reach,
// passes over the rest (or stops there with an error when asked), and never recurses.
TEST(WalkRules, DeepTreeBeyondThePathLimit) {
  TempDir dir;
  // Long names reach the limit (4096 bytes) in fewer levels: removing folders is slow on some disks.
  constexpr int kDepth = 450;
  const std::string name(10, 'd');
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = child;
  }
  ::close(fd);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { testing::run_process({"rm", "-rf", path.string()}); }  // rm copes with any depth
  } cleanup{dir / name};

  size_t count = 0, deepest = 0;
  FolderWalk walk(dir.path());
  while (auto entry = walk.next()) {
    ++count;
    deepest = std::max(deepest, entry->depth);
  }
  EXPECT_EQ(count, deepest);
  EXPECT_GT(deepest, 300u);
  EXPECT_LT(deepest, static_cast<size_t>(kDepth));

  FolderWalk strict(dir.path(), {.stop_at_unreadable = true});
  try {
    while (strict.next()) {
    }
    ADD_FAILURE() << "the walk went past the path limit";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("reading " + (dir / name / name).string(), 0), 0u);
    EXPECT_EQ(e.causes(), std::vector<std::string>{"File name too long (os error 36)"});
  }
}

}  // namespace
}  // namespace qb
