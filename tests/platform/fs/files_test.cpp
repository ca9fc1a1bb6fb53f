// Atomic file replacement and flock lock files, with real files and a second process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {
namespace fs = std::filesystem;
using qb::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesWholeAndKeepsMode) {
  TempDir dir;
  fs::path file = dir / "config.toml";
  write_file_atomic(file, "one");
  EXPECT_EQ(read_file(file), "one");
  chmod(file.c_str(), 0640);
  write_file_atomic(file, "two");
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(mode_of(file), 0640u);
  write_file_atomic(file, "secret", fs::perms(0600));
  EXPECT_EQ(mode_of(file), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  fs::path target = dir / "taken";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  EXPECT_THROW(write_file_atomic(target, "new"), Error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, ErrorsNameThePath) {
  TempDir dir;
  try {
    write_file_atomic(dir / "missing" / "f", "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "writing " + (dir / "missing" / "f").string());
    EXPECT_EQ(e.causes().at(0), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(read_file_if_exists(dir / "nothing").has_value());
}

TEST(LockFile, OneHolderEvenWithinAProcess) {
  TempDir dir;
  auto first = LockFile::try_lock(dir / "app.lock");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(LockFile::try_lock(dir / "app.lock").has_value());
  first.reset();
  EXPECT_TRUE(LockFile::try_lock(dir / "app.lock").has_value());
}

TEST(LockFile, WaitsForAnotherProcessUpToTheLimit) {
  TempDir dir;
  fs::path lock = dir / "lock";
  // flock(1) holds the lock for a moment in another process.
  std::thread holder([&] {
    qb::testing::run_process({"flock", lock.string(), "sleep", "0.6"});
  });
  for (int k = 0; k < 100 && !fs::exists(lock); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  using std::chrono::milliseconds;
  try {
    LockFile::lock(lock, milliseconds(20), milliseconds(100), "the team is busy; try again");
    ADD_FAILURE() << "took a held lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the team is busy; try again");
  }
  EXPECT_NO_THROW(LockFile::lock(lock, milliseconds(20), milliseconds(5000), "busy"));
  holder.join();
}

}  // namespace
}  // namespace qb
