// Reading a column as whatever SQLite stores there: the storage class decides, not the
// declared type.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/sqlite/sqlite.hpp"

namespace qb::sqlite {
namespace {

TEST(SqliteValue, EachStorageClassReadsAsItsOwnKind) {
  Db db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("CREATE TABLE t (n INTEGER, x TEXT);"
          "INSERT INTO t VALUES (NULL, 'a'), (7, 'b'), (1.5, 'c'), ('seven', 'd'), (x'00ff', 'e'), (x'', 'f'),"
          " (CAST(x'ff61' AS TEXT), 'g');");
  Stmt q(db, "SELECT n FROM t ORDER BY x");
  std::vector<Value::Variant> got;
  while (q.step()) got.push_back(q.value(0).get());
  const std::vector<Value::Variant> want = {
      std::monostate{}, int64_t{7}, 1.5, std::string("seven"), Blob{0x00, 0xff}, Blob{},
      std::string("\xff" "a"),  // text bytes as stored, even when they are not UTF-8
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qb::sqlite
