// Long runs of writes, which the file layer sends on their way to the disk early: a commit of
// many pages and the checkpoint copying them read back whole, every connection closed leaves no
// descriptor of the layer's own open, and another connection of the process keeps its locks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/vfs.hpp"
#include "testing/database_locks.hpp"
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

// A connection that writes long runs into the log and the file, closed while another one of the
// process reads the file: the hints went through SQLite's own descriptors, so closing the writer
// dropped none of the reader's locks.
TEST(SqliteWriteback, AWritersLongRunsLeaveAnotherConnectionsLocksInPlace) {
  qb::testing::TempDir dir;
  const std::filesystem::path file = dir / "w.db";
  Db reader(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  reader.switch_to_wal();
  reader.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  ASSERT_EQ(query_one(reader, "SELECT count(*) FROM t", {}, first_int64), 0);
  ASSERT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
  {
    Db writer(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    Transaction tx(writer, TxMode::write);
    for (int id = 1; id <= 4000; ++id) writer.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {id, std::string(1000, 'w')});
    tx.commit();
    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
  EXPECT_EQ(query_one(reader, "SELECT count(*) FROM t", {}, first_int64), 4000);
  // The identity of the reader's file, from its own descriptor, is the file's at the path.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(database_file_identity(reader), (FileIdentity{st.st_dev, st.st_ino}));
}

}  // namespace
}  // namespace qb::sqlite
