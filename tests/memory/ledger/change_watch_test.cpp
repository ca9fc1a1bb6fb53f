// The ledger's change watch on real files: commits of this process and of another, and a ledger
// replaced under it.
#include "memory/ledger/change_watch.hpp"

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace qb::memory::ledger {
namespace {

namespace fs = std::filesystem;

void watch_test_commit(const fs::path& file, const std::string& key) {
  Ledger ledger = open_ledger(file);
  meta_put(ledger, key, "v");
}

TEST(LedgerChangeWatch, MovesWithEveryCommitElseStaysAndNeverRepeats) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "memory" / "ledger.db";
  ChangeWatch watch(file);
  std::vector<int64_t> seen;
  auto next = [&] {
    const std::optional<int64_t> version = watch.version();
    EXPECT_TRUE(version);
    EXPECT_EQ(watch.version(), version) << "nothing was committed in between";
    for (int64_t earlier : seen) EXPECT_NE(version, earlier);
    seen.push_back(version.value_or(-1));
  };
  next();
  watch_test_commit(file, "this-process");
  next();
  // Another process's commit, by the sqlite3 shell.
  const auto shell = testing::run_process(
      {"sqlite3", file.string(), "INSERT INTO meta (k, v) VALUES ('other-process', 'v')"});
  ASSERT_EQ(shell.status, 0) << shell.err;
  next();
  // The file removed and made again: another ledger, whatever its own count says.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  watch_test_commit(file, "fresh");
  next();
}

TEST(LedgerChangeWatch, AnUnreadableLedgerHasNoVersion) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "ledger.db");  // a folder where the file should be
  ChangeWatch watch(dir.path() / "ledger.db");
  EXPECT_EQ(watch.version(), std::nullopt);
}

}  // namespace
}  // namespace qb::memory::ledger
