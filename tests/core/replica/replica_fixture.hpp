// Shared set-up for the replica suites: devices that each have a real task store file and a
// replica file in a data folder of their own, a second SQLite connection for arranging and
// reading rows directly, the sqlite3 program as an outside view of a store, and a sync of two
// replicas through real sync messages.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/replica/export.hpp"
#include "core/replica/import.hpp"
#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/vec.hpp"
#include "testing/testing.hpp"

namespace qb::core::replica {

struct Device {
  qb::testing::TempDir dir;
  std::filesystem::path db_path = dir / "quillbarrow.db";
  store::Store store = store::Store::open(db_path);
  Replica replica = crdt::open_replica(dir / "sync" / "replica.automerge");
  // A connection of the test's own, with foreign keys enforced like the store's.
  sqlite::Db raw{db_path, SQLITE_OPEN_READWRITE};

  Device() {
    raw.pragma_bool("foreign_keys", true);
    sqlite::enable_vec(raw);
  }

  void sql(const std::string& statements) { raw.exec(statements); }
  int64_t count(const std::string& query) {
    sqlite::Stmt q(raw, query);
    return q.one_int64();
  }
  std::optional<std::string> text(const std::string& query) {
    sqlite::Stmt q(raw, query);
    if (!q.step()) return std::nullopt;
    return q.opt_text(0);
  }
  // The output of the sqlite3 program for `query` in quote mode (NULL, 'text', X'..', numbers).
  std::string cli(const std::string& query) {
    auto r = qb::testing::run_process({"sqlite3", "-cmd", ".mode quote", db_path.string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Every synced table's synced columns, row by row in key order, as the sqlite3 program shows them.
  std::string synced_dump() {
    std::string out;
    for (const SyncedTable& t : SYNCED_TABLES) {
      std::string columns, keys;
      for (const auto& c : synced_columns(store, t)) columns += (columns.empty() ? "" : ", ") + c;
      for (auto k : t.keys) keys += (keys.empty() ? "" : ", ") + std::string(k);
      out += std::string(t.table) + ":\n" + cli("SELECT " + columns + " FROM " + std::string(t.table) + " ORDER BY " + keys);
    }
    return out;
  }
  void export_now() { export_replica(replica, store); }
};

// The map at `key` of `parent`, or nothing when the key holds no map.
inline std::optional<crdt::ObjId> map_of(const crdt::Document& doc, crdt::ObjId parent, std::string_view key) {
  auto v = doc.get(parent, key);
  if (!v || !v->is_map()) return std::nullopt;
  return v->map;
}

// The value at table/row/column, or nothing when any step is missing.
inline std::optional<crdt::Scalar> cell(const Replica& r, std::string_view table, std::string_view row,
                                        std::string_view column) {
  auto t = map_of(r.doc, crdt::kRoot, table);
  auto m = t ? map_of(r.doc, *t, row) : std::nullopt;
  auto v = m ? r.doc.get(*m, column) : std::nullopt;
  if (!v || v->is_map()) return std::nullopt;
  return v->scalar;
}

// The row keys of a table map, in the document's order.
inline std::vector<std::string> row_keys(const Replica& r, std::string_view table) {
  return r.doc.keys(*map_of(r.doc, crdt::kRoot, table));
}

// Exchanges sync messages, this side first, until neither has anything to send.
inline void sync(Replica& a, Replica& b) {
  crdt::SyncState sa, sb;
  for (int round = 0; round < 200; ++round) {
    auto to_b = crdt::generate_sync_message(a, sa);
    if (to_b) crdt::receive_sync_message(b, sb, *to_b);
    auto to_a = crdt::generate_sync_message(b, sb);
    if (to_a) crdt::receive_sync_message(a, sa, *to_a);
    if (!to_b && !to_a) return;
  }
  ADD_FAILURE() << "sync did not settle";
}

// One exchange as a sync runs it: each side takes the other's history in, puts its news on top
// (then `after_news` runs), the two trade again until settled (then `before_import` runs), and both
// import, forgetting the log entries their news settled, as after a finished sync.
inline std::pair<ImportStats, ImportStats> exchange(Device& a, Device& b, const std::function<void()>& after_news = {},
                                                    const std::function<void()>& before_import = {}) {
  Exported ea = begin_export(a.replica, a.store), eb = begin_export(b.replica, b.store);
  sync(a.replica, b.replica);
  export_news(a.replica, a.store, ea);
  export_news(b.replica, b.store, eb);
  if (after_news) after_news();
  sync(a.replica, b.replica);
  if (before_import) before_import();
  return {import_exchanged(a.replica, a.store, ea, true), import_exchanged(b.replica, b.store, eb, true)};
}

// Rows in every synced table, with foreign keys of each kind: tasks under goals and under a
// parent task, a dependency, criteria, an attempt, patterns linked to a goal, episodes (one
// embedded from its summary), a test run pointing at a task and an episode.
inline void fill(Device& d) {
  d.sql(R"sql(
    INSERT INTO goals (id, title, status, created_at, updated_at, repo, languages)
      VALUES ('g1', 'Ship the shop', 'open', '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00', 'shop', 'rust'),
             ('g2', 'Write docs', 'planned', '2026-01-02 10:00:00+00:00', '2026-01-02 10:00:00+00:00', NULL, '');
    INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position, estimate_minutes, created_at, updated_at)
      VALUES ('t1', 'g1', NULL, 'Cart', 'the cart page', 'todo', 0, 30, '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00'),
             ('t2', 'g1', 't1', 'Cart total', '', 'in_progress', 1, NULL, '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00'),
             ('t3', 'g2', NULL, 'Intro', '', 'done', 0, 5, '2026-01-02 10:00:00+00:00', '2026-01-02 10:00:00+00:00');
    INSERT INTO task_deps (task_id, depends_on) VALUES ('t2', 't1');
    INSERT INTO criteria (task_id, position, text, met) VALUES ('t1', 0, 'shows items', 1), ('t1', 1, 'empty state', NULL),
                                                              ('t2', 0, 'sums up', 0);
    INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES ('t3', 'pass', 'done', '2026-01-03 10:00:00+00:00');
    INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, created_at, updated_at)
      VALUES ('p1', 'the build is slow', 'use the cache', 'global', 0.5, 'approved', 'user', '2026-01-01 10:00:00+00:00',
              '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00'),
             ('p2', 'testing the shop', 'wait for #app', 'site', 0.25, 'pending', 'learned', '2026-01-01 10:00:00+00:00',
              '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00');
    INSERT INTO goal_patterns (goal_id, pattern_id) VALUES ('g1', 'p1');
    INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, embed_text, created_at)
      VALUES ('task', 'g1', 't1', 'pass', 'cart works', '', '2026-01-03 10:00:00+00:00'),
             ('feedback', NULL, NULL, 'up', 'nice', 'user liked the plan', '2026-01-04 10:00:00+00:00');
    INSERT INTO test_runs (id, url, verify, name, status, task_id, outcome, episode_id, created_at)
      VALUES ('r1', 'http://localhost/', 'cart shows', 'cart', 'pass', 't1', '{}', 1, '2026-01-03 10:00:00+00:00');
  )sql");
}

// An embedder that counts what it is asked to embed and hands the texts to the built-in one.
struct CountingEmbedder : TextEmbedder {
  std::vector<std::string> texts;
  int calls = 0;
  std::vector<std::vector<float>> embed(std::span<const std::string> batch) override {
    ++calls;
    texts.insert(texts.end(), batch.begin(), batch.end());
    return builtin_embedder().embed(batch);
  }
};

}  // namespace qb::core::replica
