// Long runs of writes, which the file layer sends on their way to the disk early: a commit of
// many pages and the checkpoint copying them read back whole, and every connection closed leaves
// no descriptor of the layer's own open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/sqlite/sqlite.hpp"
#include "testing/testing.hpp"

namespace qb::sqlite {
namespace {

size_t writeback_open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SqliteWriteback, LargeCommitsAndCheckpointsReadBackAndLeaveNoDescriptorOpen) {
  qb::testing::TempDir dir;
  const size_t before = writeback_open_descriptors();
  constexpr int kRows = 4000;  // about 4 MiB: several runs of a mebibyte, in the log and in the file
  auto row = [](int id) { return std::to_string(id) + std::string(1000, static_cast<char>('a' + id % 26)); };
  for (int round = 0; round < 2; ++round) {
    Db db(dir / "w.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    db.switch_to_wal();
    db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    Transaction tx(db, TxMode::write);
    for (int id = 1; id <= kRows; ++id) db.execute("INSERT OR REPLACE INTO t (id, v) VALUES (?1, ?2)", {id, row(id + round)});
    tx.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(writeback_open_descriptors(), before);
  Db db(dir / "w.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  int seen = 0;
  for_each_row(db, "SELECT id, v FROM t ORDER BY id", {}, [&](const Stmt& r) {
    ++seen;
    EXPECT_EQ(r.text(1), row(static_cast<int>(r.int64(0)) + 1));
  });
  EXPECT_EQ(seen, kRows);
}

}  // namespace
}  // namespace qb::sqlite
