// sqlite-vec is carried inside the program and works on every connection opened after it is
// registered.
#include "platform/sqlite/vec.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

namespace qb::sqlite {
namespace {

TEST(SqliteVec, Vec0TablesAnswerNearestNeighbours) {
  register_vec();
  register_vec();  // a second call is harmless
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db,
                        "CREATE VIRTUAL TABLE v USING vec0(embedding float[3] distance_metric=cosine);"
                        "INSERT INTO v(rowid, embedding) VALUES (1, '[1,0,0]'), (2, '[0,1,0]'), (3, '[0.9,0.1,0]');",
                        nullptr, nullptr, &err);
  ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM v WHERE embedding MATCH ? AND k = ? ORDER BY distance", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  std::vector<float> query{1, 0, 0};
  sqlite3_bind_blob(stmt, 1, query.data(), static_cast<int>(query.size() * sizeof(float)), SQLITE_STATIC);
  sqlite3_bind_int(stmt, 2, 2);
  std::vector<int> ids;
  while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(ids, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace qb::sqlite
