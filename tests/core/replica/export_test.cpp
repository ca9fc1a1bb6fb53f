// Export of a real task store into its replica: what reaches the document, what an export
// with nothing changed leaves alone, and the edge cases of keys, kinds and deletions.
#include "core/replica/export.hpp"

#include "replica_fixture.hpp"

namespace qb::core::replica {
namespace {

using crdt::Scalar;

TEST(ReplicaExport, WritesEverySyncedColumnOfEveryRowAndNoLocalOne) {
  Device d;
  fill(d);
  d.export_now();
  EXPECT_EQ(d.replica.doc.change_count(), 2u);  // the first change, then the export
  EXPECT_EQ(row_keys(d.replica, "goals"), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(row_keys(d.replica, "criteria"), (std::vector<std::string>{"t1/0", "t1/1", "t2/0"}));
  EXPECT_EQ(row_keys(d.replica, "task_deps"), (std::vector<std::string>{"t2/t1"}));
  EXPECT_EQ(cell(d.replica, "goals", "g2", "repo"), Scalar{});  // NULL is a null scalar, not an absent key
  EXPECT_EQ(cell(d.replica, "tasks", "t1", "estimate_minutes"), Scalar{int64_t{30}});
  EXPECT_EQ(cell(d.replica, "patterns", "p1", "confidence"), Scalar{0.5});

  const std::string attempt_uid = *d.text("SELECT uid FROM attempts");
  EXPECT_EQ(row_keys(d.replica, "attempts"), std::vector<std::string>{attempt_uid});
  EXPECT_EQ(cell(d.replica, "attempts", attempt_uid, "id"), std::nullopt);
  EXPECT_EQ(cell(d.replica, "patterns", "p1", "seq"), std::nullopt);
  EXPECT_EQ(cell(d.replica, "test_runs", "r1", "episode_id"), std::nullopt);
  EXPECT_EQ(cell(d.replica, "test_runs", "r1", "task_id"), Scalar{std::string("t1")});
}

TEST(ReplicaExport, NothingChangedAddsNoChange) {
  Device d;
  fill(d);
  d.export_now();
  const auto heads = d.replica.doc.heads();
  d.export_now();
  EXPECT_EQ(d.replica.doc.heads(), heads);
  EXPECT_EQ(d.replica.doc.change_count(), 2u);

  // Nor after a save and a new opening (a new actor), nor after local row numbers changed.
  crdt::save_replica(d.replica);
  d.replica = crdt::open_replica(d.replica.path);
  d.sql("UPDATE attempts SET id = id + 100; UPDATE patterns SET seq = seq + 100; UPDATE test_runs SET episode_id = NULL;");
  d.export_now();
  EXPECT_EQ(d.replica.doc.heads(), heads);
  EXPECT_EQ(d.replica.doc.pending_ops(), 0u);

  d.sql("UPDATE tasks SET title = 'Cart page' WHERE id = 't1'");
  d.export_now();
  EXPECT_EQ(d.replica.doc.change_count(), 3u);
  EXPECT_EQ(cell(d.replica, "tasks", "t1", "title"), Scalar{std::string("Cart page")});
}

TEST(ReplicaExport, KindsKeysAndDeletions) {
  Device d;
  fill(d);
  d.export_now();
  crdt::Document& doc = d.replica.doc;
  // Arranged in the document: a row key holding a scalar, and a column only another
  // device's schema has.
  const crdt::ObjId tasks = *map_of(doc, crdt::kRoot, "tasks");
  doc.put(tasks, "t3", std::string("not a row"));
  doc.put(*map_of(doc, tasks, "t1"), "future_column", std::string("theirs"));
  doc.commit();

  d.sql(R"sql(
    UPDATE tasks SET estimate_minutes = 30.5 WHERE id = 't1';          -- an INTEGER column holding a REAL
    UPDATE tasks SET estimate_minutes = 10 WHERE id = 't2';            -- NULL to a value
    UPDATE tasks SET completed_at = NULL, estimate_minutes = NULL WHERE id = 't3';  -- a value to NULL
    UPDATE goals SET description = CAST(x'61ff62' AS TEXT) WHERE id = 'g1';       -- not UTF-8
    DELETE FROM criteria WHERE task_id = 't1' AND position = 1;
    UPDATE criteria SET position = 5 WHERE task_id = 't2';             -- a moved criterion
    DELETE FROM goal_patterns;                                         -- a table left without rows
  )sql");
  d.export_now();

  EXPECT_EQ(cell(d.replica, "tasks", "t1", "estimate_minutes"), Scalar{30.5});
  EXPECT_EQ(cell(d.replica, "tasks", "t2", "estimate_minutes"), Scalar{int64_t{10}});
  EXPECT_EQ(cell(d.replica, "tasks", "t3", "estimate_minutes"), Scalar{});
  EXPECT_EQ(cell(d.replica, "tasks", "t3", "title"), Scalar{std::string("Intro")});  // a new row map, every column
  EXPECT_EQ(cell(d.replica, "tasks", "t1", "future_column"), Scalar{std::string("theirs")});
  EXPECT_EQ(cell(d.replica, "goals", "g1", "description"), Scalar{std::string("a\uFFFD" "b")});
  EXPECT_EQ(row_keys(d.replica, "criteria"), (std::vector<std::string>{"t1/0", "t2/5"}));
  EXPECT_TRUE(row_keys(d.replica, "goal_patterns").empty());

  // The same kind with another storage class is a change too; back to an integer is one more.
  const size_t changes = doc.change_count();
  d.sql("UPDATE tasks SET estimate_minutes = 31 WHERE id = 't1'");
  d.export_now();
  EXPECT_EQ(doc.change_count(), changes + 1);
  EXPECT_EQ(cell(d.replica, "tasks", "t1", "estimate_minutes"), Scalar{int64_t{31}});
}

}  // namespace
}  // namespace qb::core::replica
