// sqlite-vec is carried inside the program and enabled connection by connection.
#include "platform/sqlite/vec.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "testing/errors.hpp"

namespace qb::sqlite {
namespace {

TEST(SqliteVec, Vec0TablesAnswerNearestNeighbours) {
  Db db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  enable_vec(db);
  enable_vec(db);  // a second call is harmless
  db.exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[3] distance_metric=cosine);"
          "INSERT INTO v(rowid, embedding) VALUES (1, '[1,0,0]'), (2, '[0,1,0]'), (3, '[0.9,0.1,0]');");
  Stmt knn(db, "SELECT rowid FROM v WHERE embedding MATCH ? AND k = ? ORDER BY distance");
  const float query[3] = {1, 0, 0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(query);
  knn.bind_all({Blob(bytes, bytes + sizeof query), int64_t{2}});
  std::vector<int64_t> ids;
  while (knn.step()) ids.push_back(knn.int64(0));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
}

// Only the connection it was enabled on has vec0, and SQL still cannot load extensions.
TEST(SqliteVec, EnablesOneConnectionAndLeavesExtensionLoadingOff) {
  Db with(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  enable_vec(with);
  Db without(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_EQ(qb::testing::error_of([&] { without.exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[3])"); }),
            "no such module: vec0");
  EXPECT_EQ(qb::testing::error_of([&] { with.exec("SELECT load_extension('/nonexistent')"); }),
            "not authorized");
}

}  // namespace
}  // namespace qb::sqlite
