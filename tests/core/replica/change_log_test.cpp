// The store's change log of the synced tables: once an import has recorded the replica's heads,
// an export reads only the rows written since, an exchange imports only the rows the peer's
// changes name, and what a cascade or a repair left unlike the document waits for the next export.
#include "core/replica/devices.hpp"
#include "platform/crypto/hash.hpp"
#include "replica_fixture.hpp"

namespace qb::core::replica {
namespace {

std::string str(std::string_view s) { return std::string(s); }

std::pair<ImportStats, ImportStats> exchange_rows(Device& a, Device& b) { return exchange(a, b); }

TEST(ReplicaChangeLog, OnceMarkedAnExportPutsTheLoggedColumnsAndNothingElse) {
  Device d;
  fill(d);
  d.sql("UPDATE tasks SET title = 'not logged' WHERE id = 't2'");
  EXPECT_EQ(d.count("SELECT count(*) FROM replica_pending"), 0) << "nothing is logged before the first import";
  EXPECT_TRUE(export_replica(d.replica, d.store).whole);  // no mark yet: every row
  import_replica(d.replica, d.store);
  EXPECT_EQ(d.count("SELECT count(*) FROM replica_mark WHERE heads = x'" + to_hex(heads_text(d.replica.doc)) +
                    "' AND recording = 1"),
            1);

  // A write the log does not see (logging switched off by hand) shows what the export reads.
  d.sql("UPDATE replica_mark SET recording = 0; UPDATE tasks SET title = 'hidden' WHERE id = 't3';"
        "UPDATE replica_mark SET recording = 1;");
  d.sql("UPDATE tasks SET title = 'Cart v2' WHERE id = 't1';"
        "UPDATE tasks SET title = 'Cart v2' WHERE id = 't1';"  // changes nothing: not logged
        "DELETE FROM criteria WHERE task_id = 't2' AND position = 0;"
        "UPDATE criteria SET position = 5 WHERE task_id = 't1' AND position = 1;"
        "UPDATE criteria SET met = 0, text = 'nothing yet' WHERE task_id = 't1' AND position = 0;");
  EXPECT_EQ(d.cli("SELECT tbl, k1, k2, cols FROM replica_pending ORDER BY seq"),
            "'tasks','t1',NULL,'title'\n'criteria','t2',0,NULL\n'criteria','t1',5,NULL\n'criteria','t1',1,NULL\n"
            "'criteria','t1',0,'text,met'\n");
  const Exported exported = export_replica(d.replica, d.store);
  EXPECT_TRUE(exported.matched);
  EXPECT_FALSE(exported.whole);
  EXPECT_EQ(exported.logged, d.count("SELECT max(seq) FROM replica_pending"));
  EXPECT_EQ(exported.settled.size(), 5u);
  EXPECT_EQ(cell(d.replica, "tasks", "t1", "title"), crdt::Scalar{str("Cart v2")});
  EXPECT_EQ(cell(d.replica, "tasks", "t3", "title"), crdt::Scalar{str("Intro")});
  EXPECT_EQ(cell(d.replica, "tasks", "t2", "title"), crdt::Scalar{str("not logged")});  // the first export read all
  EXPECT_EQ(row_keys(d.replica, "criteria"), (std::vector<std::string>{"t1/0", "t1/5"}));
  EXPECT_EQ(cell(d.replica, "criteria", "t1/5", "text"), crdt::Scalar{str("empty state")});
  EXPECT_EQ(cell(d.replica, "criteria", "t1/0", "text"), crdt::Scalar{str("nothing yet")});

  import_exchanged(d.replica, d.store, exported, true);
  EXPECT_EQ(d.count("SELECT count(*) FROM replica_pending"), 0);
  EXPECT_EQ(d.count("SELECT count(*) FROM replica_mark WHERE heads = x'" + to_hex(heads_text(d.replica.doc)) + "'"), 1);

  // A history the mark does not name (changed by something that is not an import): the store is
  // behind the document, which it follows at the import; still only the log is news.
  add_device(d.replica, "device", "Laptop", now());
  const Exported behind = export_replica(d.replica, d.store);
  EXPECT_FALSE(behind.matched);
  EXPECT_EQ(cell(d.replica, "tasks", "t3", "title"), crdt::Scalar{str("Intro")});
  import_exchanged(d.replica, d.store, behind, true);
  EXPECT_EQ(d.text("SELECT title FROM tasks WHERE id = 't3'"), "Intro");
}

TEST(ReplicaChangeLog, AnExchangeWithNothingNewWritesNothing) {
  Device a, b;
  fill(a);
  exchange_rows(a, b);
  exchange_rows(a, b);  // both marked now
  const int64_t version_a = a.count("PRAGMA data_version"), version_b = b.count("PRAGMA data_version");
  auto [sa, sb] = exchange_rows(a, b);
  EXPECT_EQ(sa, ImportStats{});
  EXPECT_EQ(sb, ImportStats{});
  // The test's own connections see a commit of the store's connection as a new data version.
  EXPECT_EQ(a.count("PRAGMA data_version"), version_a);
  EXPECT_EQ(b.count("PRAGMA data_version"), version_b);

  // One changed row travels alone: the receiving side upserts that row and nothing else.
  a.sql("UPDATE tasks SET status = 'done' WHERE id = 't2'");
  std::tie(sa, sb) = exchange_rows(a, b);
  EXPECT_EQ(sb, (ImportStats{1, 0, 0, 0}));
  EXPECT_EQ(b.text("SELECT status FROM tasks WHERE id = 't2'"), "done");
  EXPECT_EQ(a.synced_dump(), b.synced_dump());
  EXPECT_EQ(a.count("SELECT count(*) FROM replica_pending") + b.count("SELECT count(*) FROM replica_pending"), 0);
}

TEST(ReplicaChangeLog, WhatACascadeOrARepairRemovesReachesTheDocumentAtTheNextExport) {
  Device a, b;
  fill(a);
  exchange_rows(a, b);
  exchange_rows(a, b);
  // At once: a deletes goal g2 (its task t3 goes with it), b adds a task under g2.
  a.sql("DELETE FROM goals WHERE id = 'g2'");
  b.sql("INSERT INTO tasks (id, goal_id, title, status, position, created_at, updated_at) "
        "VALUES ('t9', 'g2', 'Late', 'todo', 1, '2026-01-05 10:00:00+00:00', '2026-01-05 10:00:00+00:00')");
  auto [sa, sb] = exchange_rows(a, b);
  EXPECT_EQ(sa.orphans_fixed, 1u);  // t9 arrives without its goal
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(d->count("SELECT count(*) FROM tasks WHERE goal_id = 'g2'"), 0);
    // The document still holds t9; the store's log keeps it for the next export.
    EXPECT_TRUE(cell(d->replica, "tasks", "t9", "title"));
    EXPECT_EQ(d->cli("SELECT DISTINCT tbl, k1, cols FROM replica_pending"), "'tasks','t9',NULL\n");
  }
  exchange_rows(a, b);
  for (Device* d : {&a, &b}) {
    EXPECT_FALSE(cell(d->replica, "tasks", "t9", "title"));
    EXPECT_EQ(d->count("SELECT count(*) FROM replica_pending"), 0);
  }
  EXPECT_EQ(a.synced_dump(), b.synced_dump());
}

}  // namespace
}  // namespace qb::core::replica
