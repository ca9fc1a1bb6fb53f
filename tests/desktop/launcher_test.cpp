#include "desktop/launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// As installed (prefix/bin/quillbarrow with its hard link prefix/bin/qb) the launcher is that
// link; the prefix is never written to.
TEST(Launcher, TheHardLinkBesideTheProgramIsTheCommand) {
  testing::TempDir dir;
  const fs::path bin = dir / "prefix" / "bin";
  fs::create_directories(bin);
  testing::write_file(bin / "quillbarrow", "build 1");
  ASSERT_EQ(::link((bin / "quillbarrow").c_str(), (bin / "qb").c_str()), 0);
  ::chmod(bin.c_str(), 0555);  // as a prefix the user cannot write to
  EXPECT_EQ(launcher_link_for(bin / "quillbarrow"), bin / "qb");
  ::chmod(bin.c_str(), 0755);
  EXPECT_EQ(names_in(bin), (std::vector<std::string>{"qb", "quillbarrow"}));

  // Not the same file (another build), a symbolic link (it would start the desktop app) or no qb
  // at all: no launcher here, and still nothing is made.
  fs::remove(bin / "qb");
  testing::write_file(bin / "qb", "build 0");
  EXPECT_EQ(launcher_link_for(bin / "quillbarrow"), std::nullopt);
  fs::remove(bin / "qb");
  fs::create_symlink("quillbarrow", bin / "qb");
  EXPECT_EQ(launcher_link_for(bin / "quillbarrow"), std::nullopt);
  fs::remove(bin / "qb");
  EXPECT_EQ(launcher_link_for(bin / "quillbarrow"), std::nullopt);
  EXPECT_EQ(names_in(bin), std::vector<std::string>{"quillbarrow"});

  // Run as qb itself: the executable is the launcher.
  testing::write_file(dir / "other" / "QB", "x");
  EXPECT_EQ(launcher_link_for(dir / "other" / "QB"), dir / "other" / "QB");
  EXPECT_EQ(names_in(dir / "other"), std::vector<std::string>{"QB"});
}

TEST(Launcher, PathEntriesCompareByteForByte) {
  struct Case {
    std::string path;
    bool contains;
  } cases[] = {
      {"/usr/bin:/home/me/.local/bin", true}, {"/home/me/.local/bin/", true}, {"/home/me/.local/bin//:/x", true},
      {"/home/me/.LOCAL/bin", false},         {"/home/me/.local/bin2", false}, {"", false},
      {"::/home/me/.local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_contains(c.path, "/home/me/.local/bin"), c.contains) << c.path;
}

TEST(Launcher, LinkIntoReplacesOnlyLinks) {
  testing::TempDir dir;
  link_qb_into("/opt/q/bin/qb", dir / "bin");
  EXPECT_EQ(fs::read_symlink(dir / "bin" / "qb"), "/opt/q/bin/qb");
  link_qb_into("/opt/r/bin/qb", dir / "bin");
  EXPECT_EQ(fs::read_symlink(dir / "bin" / "qb"), "/opt/r/bin/qb");
  fs::remove(dir / "bin" / "qb");
  testing::write_file(dir / "bin" / "qb", "mine");
  EXPECT_EQ(testing::error_chain_of([&] { link_qb_into("/opt/q/bin/qb", dir / "bin"); }),
            (dir / "bin" / "qb").string() + " already exists and is not a link; remove it first");
  EXPECT_EQ(testing::read_file(dir / "bin" / "qb"), "mine");
}

TEST(Launcher, LinkAtStartFollowsTheFormerCommandOnly) {
  testing::TempDir dir;
  fs::path home = dir / "home", local = home / ".local" / "bin", old = dir / "old" / "bin";
  fs::create_directories(local);
  fs::create_directories(old);
  testing::write_file(old / "wm", "w");
  // No `wm` link, a `wm` into a folder without qb: nothing.
  link_qb_at_start([] { return std::string("/opt/q/bin/qb"); }, home);
  EXPECT_FALSE(fs::exists(fs::symlink_status(local / "qb")));
  fs::create_symlink(old / "wm", local / "wm");
  link_qb_at_start([] { return std::string("/opt/q/bin/qb"); }, home);
  EXPECT_FALSE(fs::exists(fs::symlink_status(local / "qb")));
  // With a qb beside the old target, qb is linked; a bare launcher name does nothing.
  testing::write_file(old / "qb", "q");
  link_qb_at_start([] { return std::string("qb"); }, home);
  EXPECT_FALSE(fs::exists(fs::symlink_status(local / "qb")));
  link_qb_at_start([] { return std::string("/opt/q/bin/qb"); }, home);
  EXPECT_EQ(fs::read_symlink(local / "qb"), "/opt/q/bin/qb");
  // An existing qb in any form, a dangling link too, is left alone.
  fs::remove(local / "qb");
  fs::create_symlink(dir / "gone", local / "qb");
  link_qb_at_start([] { return std::string("/opt/q/bin/qb"); }, home);
  EXPECT_EQ(fs::read_symlink(local / "qb"), dir / "gone");
}

}  // namespace
}  // namespace qb::desktop
