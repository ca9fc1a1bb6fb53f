#include "desktop/launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Launcher, HardLinkBesideTheExecutableIsMadeOnceAndRenewed) {
  testing::TempDir dir;
  fs::create_directories(dir / "app");
  testing::write_file(dir / "app" / "quillbarrow", "build 1");
  auto link = launcher_link_for(dir / "app" / "quillbarrow");
  ASSERT_EQ(link, dir / "app" / "bin" / "qb");
  EXPECT_EQ(inode_of(*link), inode_of(dir / "app" / "quillbarrow"));
  // A replaced executable (a new file) gets a new link; a current link is left alone.
  fs::remove(dir / "app" / "quillbarrow");
  testing::write_file(dir / "app" / "quillbarrow", "build 2");
  EXPECT_EQ(launcher_link_for(dir / "app" / "quillbarrow"), link);
  EXPECT_EQ(testing::read_file(*link), "build 2");
  auto before = fs::last_write_time(dir / "app" / "bin");
  EXPECT_EQ(launcher_link_for(dir / "app" / "quillbarrow"), link);
  EXPECT_EQ(fs::last_write_time(dir / "app" / "bin"), before);
  // Run as qb itself: the executable is the launcher, no bin folder.
  testing::write_file(dir / "other" / "QB", "x");
  EXPECT_EQ(launcher_link_for(dir / "other" / "QB"), dir / "other" / "QB");
  EXPECT_FALSE(fs::exists(dir / "other" / "bin"));
}

// Programs starting together (threads here) renew the link at once: none reports a failure, and
// the link ends as the executable with no temporary name left beside it.
TEST(Launcher, ConcurrentStartsShareOneLink) {
  testing::TempDir dir;
  fs::create_directories(dir / "app" / "bin");
  testing::write_file(dir / "app" / "quillbarrow", "build 1");
  testing::write_file(dir / "app" / "bin" / "qb", "an older build");
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> starts;
  for (int i = 0; i < 8; ++i)
    starts.emplace_back([&] {
      for (int round = 0; round < 50; ++round) launcher_link_for(dir / "app" / "quillbarrow");
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(inode_of(dir / "app" / "bin" / "qb"), inode_of(dir / "app" / "quillbarrow"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "app" / "bin")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"qb"});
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
