// Import of a merged replica into a real task store: round trips between two store files,
// concurrent edits on two devices merged through sync messages, foreign keys repaired by the
// schema's own rules, what a document may hold that is not a clean row, and an import beside
// another writer of the same file.
#include "core/replica/import.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "replica_fixture.hpp"
#include "testing/errors.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"

namespace qb::core::replica {
namespace {

using crdt::Scalar;

constexpr uint64_t kFilledRows = 16;  // the rows fill() writes, over all nine tables

crdt::ObjId table_map(crdt::Document& doc, std::string_view table) { return crdt::map_at(doc, crdt::kRoot, table); }

TEST(ReplicaImport, RoundTripBetweenTwoStoreFiles) {
  Device a, b;
  fill(a);
  a.export_now();
  sync(a.replica, b.replica);
  CountingEmbedder embedder;
  ImportStats first = import_replica(b.replica, b.store, embedder);
  EXPECT_EQ(first, (ImportStats{kFilledRows, 0, 0, 4}));
  const std::string dump = a.synced_dump();
  EXPECT_NE(dump.find("'Ship the shop'"), std::string::npos);
  EXPECT_EQ(b.synced_dump(), dump);
  // Local row numbers are b's own: the test run's episode is not carried.
  EXPECT_EQ(b.cli("SELECT episode_id FROM test_runs"), "NULL\n");

  // An import of a document equal to the store: every row upserted, nothing else done.
  const int64_t attempt_id = b.count("SELECT id FROM attempts");
  embedder.calls = 0;
  EXPECT_EQ(import_replica(b.replica, b.store, embedder), (ImportStats{kFilledRows, 0, 0, 0}));
  EXPECT_EQ(embedder.calls, 0) << "nothing to embed: the model is not asked";
  EXPECT_EQ(b.count("SELECT id FROM attempts"), attempt_id);

  // And back: b's edits reach a's store.
  b.sql("UPDATE goals SET title = 'Ship the shop today' WHERE id = 'g1'; DELETE FROM criteria WHERE position = 1;"
        "INSERT INTO attempts (task_id, outcome, created_at) VALUES ('t1', 'fail', '2026-01-05 10:00:00+00:00');");
  b.export_now();
  sync(b.replica, a.replica);
  ImportStats back = import_replica(a.replica, a.store, embedder);
  EXPECT_EQ(back.deleted, 1u);
  EXPECT_EQ(back.upserted, kFilledRows);  // one criterion fewer, one attempt more
  EXPECT_EQ(a.synced_dump(), b.synced_dump());
}

TEST(ReplicaImport, ConcurrentEditsOfTwoColumnsOfOneRowBothSurvive) {
  Device a, b;
  fill(a);
  a.export_now();
  sync(a.replica, b.replica);
  import_replica(b.replica, b.store);

  a.sql("UPDATE tasks SET title = 'Cart v2' WHERE id = 't1'");
  b.sql("UPDATE tasks SET description = 'the cart, redone' WHERE id = 't1'");
  a.export_now();
  b.export_now();
  sync(a.replica, b.replica);
  EXPECT_EQ(a.replica.doc.heads(), b.replica.doc.heads());
  import_replica(a.replica, a.store);
  import_replica(b.replica, b.store);
  for (Device* d : {&a, &b})
    EXPECT_EQ(d->cli("SELECT title, description FROM tasks WHERE id = 't1'"), "'Cart v2','the cart, redone'\n");
  EXPECT_EQ(a.synced_dump(), b.synced_dump());
}

TEST(ReplicaImport, BrokenForeignKeysAreRepairedByTheSchemasRules) {
  Device a, b;
  fill(a);
  a.export_now();
  sync(a.replica, b.replica);
  import_replica(a.replica, a.store);  // vectors for a's own patterns and episodes
  import_replica(b.replica, b.store);

  // a deletes goal g2 (and with it task t3 and its attempt) while b adds a task with a
  // criterion to g2 and records a test run of t3.
  a.sql("DELETE FROM goals WHERE id = 'g2'");
  b.sql(R"sql(
    INSERT INTO tasks (id, goal_id, title, status, position, created_at, updated_at)
      VALUES ('t4', 'g2', 'Outro', 'todo', 1, '2026-01-05 10:00:00+00:00', '2026-01-05 10:00:00+00:00');
    INSERT INTO criteria (task_id, position, text) VALUES ('t4', 0, 'reads well');
    INSERT INTO test_runs (id, url, verify, name, status, task_id, outcome, created_at)
      VALUES ('r2', 'http://localhost/docs', 'intro shows', 'intro', 'fail', 't3', '{}', '2026-01-05 10:00:00+00:00');
  )sql");
  a.export_now();
  b.export_now();
  sync(a.replica, b.replica);

  // On both: t4 arrives without its goal and goes (CASCADE, its criterion with it); r2 keeps
  // its row without its task (SET NULL). One repair each.
  ImportStats at_a = import_replica(a.replica, a.store);
  EXPECT_EQ(at_a, (ImportStats{16, 0, 2, 0}));
  ImportStats at_b = import_replica(b.replica, b.store);
  EXPECT_EQ(at_b.orphans_fixed, 2u);
  EXPECT_EQ(at_b.deleted, 1u);  // g2; what hung below it went by cascade
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(d->cli("SELECT id, task_id FROM test_runs ORDER BY id"), "'r1','t1'\n'r2',NULL\n");
    EXPECT_EQ(d->cli("SELECT id FROM tasks ORDER BY id"), "'t1'\n't2'\n");
    EXPECT_EQ(d->count("SELECT COUNT(*) FROM criteria WHERE task_id = 't4'"), 0);
    EXPECT_EQ(d->cli("PRAGMA foreign_key_check"), "");
  }
  EXPECT_EQ(a.synced_dump(), b.synced_dump());
}

TEST(ReplicaImport, AMissingTableMapLeavesItsTableAlone) {
  Device d;
  fill(d);
  d.export_now();
  const std::string before = d.synced_dump();
  crdt::Document& doc = d.replica.doc;
  doc.remove(crdt::kRoot, "goals");
  doc.put(crdt::kRoot, "criteria", std::string("not a map"));
  doc.commit();
  ImportStats stats = import_replica(d.replica, d.store);
  EXPECT_EQ(stats, (ImportStats{kFilledRows - 2 - 3, 0, 0, 4}));
  EXPECT_EQ(d.synced_dump(), before);
}

TEST(ReplicaImport, RowsThatAreNotCleanRows) {
  Device d;
  d.sql(R"sql(
    INSERT INTO goals (id, title, status, created_at, updated_at)
      VALUES ('g1', 'one', 'open', '2026-01-01', '2026-01-01'), ('g2', 'two', 'open', '2026-01-01', '2026-01-01'),
             ('g3', 'three', 'open', '2026-01-01', '2026-01-01');
  )sql");
  d.export_now();
  crdt::Document& doc = d.replica.doc;
  const crdt::ObjId goals = table_map(doc, "goals");
  doc.remove(crdt::map_at(doc, goals, "g1"), "id");          // no key column: not written, g1 deleted
  doc.put(goals, "g2", std::string("not a row"));             // not a map: likewise
  const crdt::ObjId other = crdt::map_at(doc, goals, "gX");  // key text differs from its id
  for (auto [column, value] : {std::pair{"id", "g7"}, {"title", "seven"}, {"status", "open"},
                               {"created_at", "2026-01-01"}, {"updated_at", "2026-01-01"}})
    doc.put(other, column, std::string(value));
  doc.put(crdt::map_at(doc, goals, "g3"), "title", std::string("three, renamed"));
  doc.remove(crdt::map_at(doc, goals, "g3"), "description");  // a column the row lacks is left alone
  doc.commit();

  ImportStats stats = import_replica(d.replica, d.store);
  // g3 and gX are upserted; g1, g2 and the g7 just written go in the deletion pass.
  EXPECT_EQ(stats, (ImportStats{2, 3, 0, 0}));
  EXPECT_EQ(d.cli("SELECT id, title, description FROM goals"), "'g3','three, renamed',''\n");
}

TEST(ReplicaImport, ATableOfThousandsOfRowsIsReadOnSeveralThreadsIntoTheSameRows) {
  Device a, b;
  a.sql(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
    INSERT INTO goals (id, title, status, created_at, updated_at)
      SELECT 'g' || i, 'goal ' || i, 'open', '2026-01-01', '2026-01-01' FROM n;
  )sql");
  a.export_now();
  crdt::Document& doc = a.replica.doc;
  const crdt::ObjId goals = table_map(doc, "goals");
  doc.remove(crdt::map_at(doc, goals, "g17"), "id");    // not a row
  doc.put(goals, "g4000", std::string("not a row"));    // nor this
  doc.commit();
  sync(a.replica, b.replica);
  ASSERT_TRUE(b.replica.doc.loaded());  // every op in memory: the rows are read ahead
  EXPECT_EQ(import_replica(b.replica, b.store), (ImportStats{4998, 0, 0, 0}));
  a.sql("DELETE FROM goals WHERE id IN ('g17', 'g4000')");
  EXPECT_EQ(b.synced_dump(), a.synced_dump());
}

TEST(ReplicaImport, ScalarKindsWithoutAColumnTypeOfTheirOwn) {
  Device d;
  fill(d);
  d.export_now();
  crdt::Document& doc = d.replica.doc;
  doc.put(crdt::map_at(doc, table_map(doc, "criteria"), "t1/1"), "met", true);
  doc.put(crdt::map_at(doc, table_map(doc, "criteria"), "t2/0"), "met", false);
  doc.put(crdt::map_at(doc, table_map(doc, "tasks"), "t1"), "estimate_minutes", crdt::Counter{4});
  doc.put(crdt::map_at(doc, table_map(doc, "tasks"), "t3"), "estimate_minutes", crdt::Timestamp{1700000000000});
  doc.put(crdt::map_at(doc, table_map(doc, "tasks"), "t2"), "estimate_minutes", crdt::Uint{9});
  doc.commit();
  import_replica(d.replica, d.store);
  EXPECT_EQ(d.cli("SELECT task_id, position, met FROM criteria ORDER BY task_id, position"),
            "'t1',0,1\n't1',1,1\n't2',0,0\n");
  EXPECT_EQ(d.cli("SELECT id, estimate_minutes FROM tasks ORDER BY id"), "'t1',NULL\n't2',9\n't3',NULL\n");
}

TEST(ReplicaImport, AFailedImportLeavesTheStoreAsItWas) {
  Device d;
  fill(d);
  d.export_now();
  const std::string before = d.synced_dump();
  crdt::Document& doc = d.replica.doc;
  // Valid changes first (a deletion, a rename), then a row that breaks NOT NULL.
  doc.remove(table_map(doc, "task_deps"), "t2/t1");
  doc.put(crdt::map_at(doc, table_map(doc, "goals"), "g1"), "title", std::string("renamed"));
  doc.put(crdt::map_at(doc, table_map(doc, "tasks"), "t3"), "title", Scalar{});
  doc.commit();
  EXPECT_EQ(qb::testing::error_of([&] { import_replica(d.replica, d.store); }),
            "NOT NULL constraint failed: tasks.title");
  EXPECT_EQ(d.synced_dump(), before);
  EXPECT_FALSE(d.store.in_transaction());
}

// Another program's connection to the device's store that holds the write lock until release().
struct OtherWriter {
  explicit OtherWriter(Device& d) : db(d.db_path, SQLITE_OPEN_READWRITE) {
    db.exec("BEGIN IMMEDIATE; INSERT INTO sync_peers (id, addr) VALUES ('peer', 'host:1')");
  }
  void release() { db.exec("COMMIT"); }
  sqlite::Db db;
};

TEST(ReplicaImport, WaitsForAnotherWriterInsteadOfFailing) {
  Device a, b;
  fill(a);
  a.export_now();
  sync(a.replica, b.replica);
  import_replica(b.replica, b.store);
  // a empties its goals (their tasks, criteria and links go with them): b's import first reads
  // its goals, then deletes them.
  a.sql("DELETE FROM goals");
  a.export_now();
  sync(a.replica, b.replica);

  OtherWriter other(b);
  std::promise<pid_t> importer;
  auto imported = std::async(std::launch::async, [&] {
    importer.set_value(::gettid());
    return qb::testing::error_of([&] { import_replica(b.replica, b.store); });
  });
  // Once the import waits for the lock (SQLite's busy wait sleeps between its tries).
  const pid_t waiting = importer.get_future().get();
  EXPECT_TRUE(qb::testing::poll_until([&] { return qb::testing::thread_pausing(waiting); }));
  other.release();
  EXPECT_EQ(imported.get(), qb::testing::kNoError);
  EXPECT_EQ(b.synced_dump(), a.synced_dump());
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_peers"), 1);
}

TEST(ReplicaImport, EmbedsBeforeTakingTheWriteLock) {
  // An embedder that, each time it is asked, checks that another connection can write.
  struct Probe : TextEmbedder {
    explicit Probe(const std::filesystem::path& path) : db(path, SQLITE_OPEN_READWRITE) {}
    std::vector<std::vector<float>> embed(std::span<const std::string> texts) override {
      ++calls;
      const std::string error = qb::testing::error_of([&] { db.exec("BEGIN IMMEDIATE"); });
      if (error != qb::testing::kNoError) {
        ++locked_out;
      } else {
        db.exec("ROLLBACK");
      }
      return builtin_embedder().embed(texts);
    }
    sqlite::Db db;  // no busy time-out: a held lock fails at once
    int calls = 0;
    int locked_out = 0;
  };
  Device a, b;
  fill(a);
  a.export_now();
  sync(a.replica, b.replica);
  Probe probe(b.db_path);
  EXPECT_EQ(import_replica(b.replica, b.store, probe), (ImportStats{kFilledRows, 0, 0, 4}));
  EXPECT_GT(probe.calls, 0);
  EXPECT_EQ(probe.locked_out, 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM pattern_vec") + b.count("SELECT COUNT(*) FROM episode_vec"), 4);
}

}  // namespace
}  // namespace qb::core::replica
