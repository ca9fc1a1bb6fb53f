// Reading ahead in a database file: rows read through the window are those of the reading
// transaction's own snapshot, whatever another connection commits and checkpoints meanwhile,
// and a later transaction never reads what an earlier one left in the window.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/vfs.hpp"
#include "testing/testing.hpp"

namespace qb::sqlite {
namespace {

constexpr int kReadAheadOpen = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

using Rows = std::vector<std::pair<int64_t, std::string>>;

// Rows of 300 bytes or more: the table spans many windows, and its last page ends the file.
Rows table_of(const std::string& word, int rows) {
  Rows out;
  for (int id = 1; id <= rows; ++id) out.emplace_back(id, word + "-" + std::to_string(id) + std::string(300, 'x'));
  return out;
}

TEST(SqliteReadAhead, EachTransactionReadsItsOwnSnapshot) {
  qb::testing::TempDir dir;
  Db reader(dir / "r.db", kReadAheadOpen);
  reader.switch_to_wal();
  reader.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  Db writer(dir / "r.db", kReadAheadOpen);
  auto write_all = [&](const Rows& rows) {
    Transaction tx(writer, TxMode::write);
    for (const auto& [id, v] : rows) writer.execute("INSERT OR REPLACE INTO t (id, v) VALUES (?1, ?2)", {id, v});
    tx.commit();
  };
  auto read_all = [&] {
    return query_rows(reader, "SELECT id, v FROM t", {}, [](const Stmt& r) { return std::make_pair(r.int64(0), r.text(1)); });
  };
  const Rows old_rows = table_of("old", 3000);
  const Rows new_rows = table_of("new", 3000);
  write_all(old_rows);
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");

  ReadAhead ahead(reader);
  // A commit and a checkpoint in the middle of a scan: the scan keeps its snapshot.
  Rows seen;
  for_each_row(reader, "SELECT id, v FROM t", {}, [&](const Stmt& r) {
    seen.emplace_back(r.int64(0), r.text(1));
    if (seen.size() == 10) {
      write_all(new_rows);
      writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
  });
  EXPECT_EQ(seen, old_rows);

  // The first pages of the table in the window, then the new rows moved into the file itself:
  // the next transaction reads them, not the window.
  write_all(old_rows);
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    Stmt first(reader, "SELECT id, v FROM t");
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.text(1), old_rows[0].second);
  }
  write_all(new_rows);
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(read_all(), new_rows);
}

}  // namespace
}  // namespace qb::sqlite
