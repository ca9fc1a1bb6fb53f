// Row keys, the value mapping between SQLite and the document in both directions, scalar
// equality, and the synced columns of the real schema.
#include "core/replica/synced_tables.hpp"

#include <cmath>
#include <limits>

#include "core/store/replica_rows.hpp"
#include "replica_fixture.hpp"

namespace qb::core::replica {
namespace {

using crdt::Scalar;

// The key is built from the values of the key columns, looked up by name in `columns` and joined
// with a slash in the order of `keys`, not in column order. With keys position, task_id and the
// values "a/b" and 1, the result is "1/a/b": a slash inside a value looks the same as the
// separator, so a key can't be split back reliably.
TEST(ReplicaTables, RowKeys) {
  const std::vector<std::string> columns = {"task_id", "position", "text"};
  struct Case {
    std::vector<std::string_view> keys;
    std::vector<Scalar> values;
    std::string key;
  };
  const Case cases[] = {
      {{"task_id", "position"}, {std::string("T"), int64_t{3}, std::string("x")}, "T/3"},
      {{"task_id", "position"}, {std::string("T"), int64_t{0}, std::string("x")}, "T/0"},
      {{"task_id", "position"}, {std::string("T"), int64_t{-12}, std::string("x")}, "T/-12"},
      {{"position", "task_id"}, {std::string("a/b"), int64_t{1}, Scalar{}}, "1/a/b"},  // no escaping
      {{"text"}, {std::string("A"), int64_t{1}, std::string("B")}, "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_key(c.keys, columns, c.values), c.key);
}

// Each SQLite storage class keeps its own document type, so 1.0 stays a double and an empty blob
// stays bytes rather than null. Text must be valid UTF-8 in the document: a stray 0xff byte
// becomes U+FFFD, so such text does not come back unchanged.
TEST(ReplicaTables, ValuesToTheDocumentByStorageClass) {
  struct Case {
    sqlite::Value sql;
    Scalar doc;
  };
  // The literal "a\xff" "b" is split because a hex escape takes in every hex digit after it, and b
  // is one.
  const Case cases[] = {
      {sqlite::Value(), Scalar{}},
      {sqlite::Value(int64_t{-5}), int64_t{-5}},
      {sqlite::Value(1.0), 1.0},
      {sqlite::Value("caf\xc3\xa9"), std::string("caf\xc3\xa9")},
      {sqlite::Value("a\xff" "b"), std::string("a\uFFFD" "b")},
      {sqlite::Value(sqlite::Blob{0, 255}), crdt::Bytes{std::string("\x00\xff", 2)}},
      {sqlite::Value(sqlite::Blob{}), crdt::Bytes{}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_document_value(c.sql), c.doc);
}

// The way back is narrower: booleans turn into the integers 1 and 0, and counters, timestamps and
// unknown scalars turn into NULL.
TEST(ReplicaTables, ValuesToSqlite) {
  using V = sqlite::Value::Variant;
  struct Case {
    Scalar doc;
    V sql;
  };
  const Case cases[] = {
      {Scalar{}, std::monostate{}},
      {int64_t{7}, int64_t{7}},
      {crdt::Uint{std::numeric_limits<uint64_t>::max()}, int64_t{-1}},  // the same 64 bits
      {2.5, 2.5},
      {std::string("x"), std::string("x")},
      {crdt::Bytes{"ab"}, sqlite::Blob{'a', 'b'}},
      {true, int64_t{1}},
      {false, int64_t{0}},
      {crdt::Counter{3}, std::monostate{}},
      {crdt::Timestamp{1700000000000}, std::monostate{}},
      {crdt::UnknownScalar{12, "?"}, std::monostate{}},
  };
  // Comparing the variants checks the storage class as well as the value.
  for (const auto& c : cases) EXPECT_EQ(to_sql_value(c.doc).get(), c.sql);
}

// Two scalars are equal only if both type and value match, and doubles compare as IEEE numbers:
// 0.0 equals -0.0, while NaN differs even from itself.
TEST(ReplicaTables, ScalarEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Scalar a, b;
    bool equal;
  };
  const Case cases[] = {
      {Scalar{}, Scalar{}, true},
      {int64_t{1}, int64_t{1}, true},
      {int64_t{1}, 1.0, false},  // a change of storage class is a change
      {int64_t{1}, crdt::Uint{1}, false},
      {0.0, -0.0, true},
      {nan, nan, false},
      {std::string("a"), std::string("a"), true},
      {std::string("a"), crdt::Bytes{"a"}, false},
      {crdt::Bytes{"a"}, crdt::Bytes{"a"}, true},
      {true, int64_t{1}, false},
      {Scalar{}, std::string(), false},
  };
  // The variant indexes tell which types met when a case fails.
  for (const auto& c : cases) EXPECT_EQ(scalars_equal(c.a, c.b), c.equal) << c.a.index() << " " << c.b.index();
}

TEST(ReplicaTables, SyncedColumnsLeaveOutLocalRowNumbers) {
  Device d;
  auto of = [&](std::string_view name) {
    for (const auto& t : SYNCED_TABLES)
      if (t.table == name) return synced_columns(d.store, t);
    return std::vector<std::string>{};
  };
  using Names = std::vector<std::string>;
  // Columns added by later schema versions come last.
  EXPECT_EQ(of("goals"), (Names{"id", "title", "description", "status", "created_at", "updated_at", "repo",
                                "languages", "planned_by"}));
  EXPECT_EQ(of("attempts"), (Names{"task_id", "outcome", "notes", "created_at", "uid"}));
  EXPECT_EQ(of("patterns").front(), "id");
  // The integer `id` of an episode is missing here, since each store numbers its own rows; `uid`
  // is in the list.
  EXPECT_EQ(of("episodes"), (Names{"kind", "goal_id", "task_id", "outcome", "summary", "details", "duration_secs",
                                   "patterns_used", "reflected_at", "created_at", "uid", "embed_text"}));
  // `episode_id` is left out because it holds such a local number.
  EXPECT_EQ(of("test_runs"), (Names{"id", "url", "verify", "name", "status", "side_path", "task_id", "outcome",
                                    "visual", "created_at"}));
}

// The change log names the columns each write changed: every synced column of every table must be
// among those its update trigger knows, or a write of it would never go out.
TEST(ReplicaTables, TheChangeLogKnowsEverySyncedColumn) {
  Device d;
  for (const SyncedTable& t : SYNCED_TABLES) {
    const auto logged = store::logged_columns(t.table);
    // Vector equality also compares order, so a new synced column must take the same position in
    // both lists.
    EXPECT_EQ(synced_columns(d.store, t), std::vector<std::string>(logged.begin(), logged.end())) << t.table;
  }
}

}  // namespace
}  // namespace qb::core::replica
