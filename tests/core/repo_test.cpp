// Repository roots and project detection against real git repositories: plain, linked
// worktrees, nested repositories, bare repositories, and the path forms a caller may pass.
#include "core/repo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace qb::core {
namespace {

namespace fs = std::filesystem;
using qb::testing::TempDir;
using Langs = std::vector<std::string>;

void git(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"});
  qb::testing::ProcessOptions options;
  options.cwd = cwd;
  auto r = qb::testing::run_process(args, options);
  ASSERT_EQ(r.status, 0) << r.err;
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  qb::testing::write_file(path, "");
}

// The temporary folder lies outside any repository, or the "none" cases would not mean much.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(find_repo_root(dir.path()), std::nullopt); }
  TempDir dir;
};

// Changes the working folder for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(Repo, PlainRepositoryFromItsRootAndFromBelow) {
  const fs::path root = dir / "shop";
  fs::create_directories(root / "src" / "a" / "b");
  git(root, {"init", "-q"});
  EXPECT_EQ(find_repo_root(root), root);
  EXPECT_EQ(find_repo_root(root / "src" / "a" / "b"), root);
  // A trailing separator names the same folder; the result is a prefix of the start.
  EXPECT_EQ(find_repo_root(root / "src" / ""), root);
  EXPECT_EQ(find_repo_root(fs::path(root.string() + "/")), fs::path(root.string() + "/"));
  EXPECT_EQ(detect_project(root / "src" / "a").repo, "shop");
  EXPECT_EQ(detect_project(fs::path(root.string() + "/")).repo, "shop");
  // Parent components are not resolved: "x/.." is walked as x's child.
  fs::create_directories(dir / "outside");
  EXPECT_EQ(find_repo_root(root / ".." / "outside"), root);
}

TEST_F(Repo, LinkedWorktreeHasAGitFile) {
  const fs::path main = dir / "main";
  fs::create_directories(main);
  git(main, {"init", "-q"});
  git(main, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(main, {"worktree", "add", "-q", (dir / "wt").string(), "-b", "side"});
  ASSERT_TRUE(fs::is_regular_file(dir / "wt" / ".git"));
  fs::create_directories(dir / "wt" / "deep");
  EXPECT_EQ(find_repo_root(dir / "wt" / "deep"), dir / "wt");
  EXPECT_EQ(detect_project(dir / "wt").repo, "wt");
}

TEST_F(Repo, NearestRepositoryWinsOverOneFurtherUp) {
  const fs::path outer = dir / "outer";
  const fs::path inner = outer / "vendor" / "inner";
  fs::create_directories(inner / "src");
  git(outer, {"init", "-q"});
  git(inner, {"init", "-q"});
  touch(outer / "Cargo.toml");
  touch(inner / "go.mod");
  EXPECT_EQ(find_repo_root(inner / "src"), inner);
  EXPECT_EQ(find_repo_root(outer / "vendor"), outer);
  ProjectInfo p = detect_project(inner / "src");
  EXPECT_EQ(p.repo, "inner");
  EXPECT_EQ(p.languages, Langs{"go"});
}

TEST_F(Repo, BareRepositoryHasNoGitEntryAndLinksAreFollowed) {
  git(dir.path(), {"init", "-q", "--bare", "store.git"});
  EXPECT_EQ(find_repo_root(dir / "store.git" / "refs"), std::nullopt);
  EXPECT_EQ(detect_project(dir / "store.git").repo, std::nullopt);

  // A ".git" link to a repository folder counts; a dangling one does not.
  fs::create_directories(dir / "linked" / "sub");
  fs::create_symlink(dir / "store.git", dir / "linked" / ".git");
  EXPECT_EQ(find_repo_root(dir / "linked" / "sub"), dir / "linked");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nowhere", dir / "dangling" / ".git");
  EXPECT_EQ(find_repo_root(dir / "dangling"), std::nullopt);
}

TEST_F(Repo, RelativeStartEndsAtTheWorkingFolder) {
  const fs::path root = dir / "proj";
  fs::create_directories(root / "src" / "deep");
  git(root, {"init", "-q"});
  touch(root / "package.json");
  {
    ScopedCwd cwd(root);
    EXPECT_EQ(find_repo_root("src/deep"), fs::path(""));
    ProjectInfo p = detect_project("src/deep");
    EXPECT_EQ(p.repo, std::nullopt);  // the empty path has no last component
    EXPECT_EQ(p.languages, Langs{"javascript"});
  }
  {
    // The walk never leaves the relative path: the repository above the working folder is not seen.
    ScopedCwd cwd(root / "src");
    EXPECT_EQ(find_repo_root("deep"), std::nullopt);
  }
}

TEST_F(Repo, NamesThatAreNotUtf8AreReplaced) {
  const fs::path root = dir / "caf\xff";
  fs::create_directories(root);
  git(root, {"init", "-q"});
  EXPECT_EQ(detect_project(root).repo, "caf\uFFFD");
}

TEST_F(Repo, LanguagesFromTheMarkersOfTheRoot) {
  struct Case {
    std::vector<std::string> markers;  // below the root; a trailing "/" makes a folder
    Langs languages;
  };
  const Case cases[] = {
      {{}, {}},
      {{"package.json", "tsconfig.json"}, {"typescript"}},
      {{"package.json", "Cargo.toml"}, {"rust", "javascript"}},
      {{"requirements.txt", "pyproject.toml"}, {"python"}},
      {{"Package.swift", "build.gradle.kts", "pom.xml", "Gemfile", "go.mod"}, {"go", "ruby", "java", "kotlin", "swift"}},
      {{"go.mod/"}, {"go"}},                      // a folder counts as well as a file
      {{"src/Cargo.toml", "GO.MOD"}, {}},         // not below the root, and names are exact
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = dir / ("r" + std::to_string(n++));
    fs::create_directories(root / "src");
    fs::create_directories(root / ".git");
    for (const auto& m : c.markers) {
      if (m.ends_with('/')) fs::create_directories(root / m);
      else touch(root / m);
    }
    ProjectInfo p = detect_project(root / "src");
    EXPECT_EQ(p.languages, c.languages) << root;
    EXPECT_EQ(p.repo, root.filename().string());
  }
}

TEST_F(Repo, OutsideARepositoryMarkersAreNotLookedFor) {
  touch(dir / "loose" / "Cargo.toml");
  ProjectInfo p = detect_project(dir / "loose");
  EXPECT_TRUE(p.languages.empty());
  EXPECT_EQ(p.repo, std::nullopt);
}

}  // namespace
}  // namespace qb::core
