// Statements of the replica's reads and writes: table names bare, column names between double
// quotes (a column may be named like a keyword). Both come from the fixed table list or this
// database's own schema.
#include "core/store/replica_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/embed/embedder.hpp"
#include "platform/error.hpp"

namespace qb::core::store {

struct ReplicaRowsAccess {
  static sqlite::Db& db(Store& store) { return store.db_; }
  static sqlite::Db& vec_db(Store& store) { return store.vec_db(); }
};

namespace {

sqlite::Db& db_of(Store& store) { return ReplicaRowsAccess::db(store); }
sqlite::Db& vec_db_of(Store& store) { return ReplicaRowsAccess::vec_db(store); }

std::string quoted_name(std::string_view name) { return fmt::format("\"{}\"", name); }

template <typename Names>
std::string name_list(const Names& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += quoted_name(name);
  }
  return out;
}

std::string_view vector_table_name(VectorTable table) {
  return table == VectorTable::patterns ? "pattern_vec" : "episode_vec";
}

}  // namespace

std::vector<std::string> table_columns(Store& store, std::string_view table) {
  return sqlite::query_rows(db_of(store), fmt::format("SELECT name FROM pragma_table_info('{}')", table), {},
                            sqlite::first_text);
}

void read_rows(Store& store, std::string_view table, std::span<const std::string> columns,
               const std::function<void(RowValues)>& row) {
  std::vector<sqlite::Value> values(columns.size());
  sqlite::for_each_row(db_of(store), fmt::format("SELECT {} FROM {}", name_list(columns), table), {},
                       [&](const sqlite::Stmt& q) {
                         for (size_t i = 0; i < values.size(); ++i) values[i] = q.value(static_cast<int>(i));
                         row(values);
                       });
}

void read_row_keys(Store& store, std::string_view table, std::span<const std::string_view> keys,
                   const std::function<void(int64_t rowid, RowValues keys)>& row) {
  std::vector<sqlite::Value> values(keys.size());
  sqlite::for_each_row(db_of(store), fmt::format("SELECT rowid, {} FROM {}", name_list(keys), table), {},
                       [&](const sqlite::Stmt& q) {
                         for (size_t i = 0; i < values.size(); ++i) values[i] = q.value(static_cast<int>(i + 1));
                         row(q.int64(0), values);
                       });
}

void read_rows_with_key(Store& store, std::string_view table, std::span<const std::string> columns,
                        std::span<const std::string_view> keys, RowValues key_values,
                        const std::function<void(int64_t rowid, RowValues)>& row) {
  std::string where;
  for (size_t i = 0; i < keys.size(); ++i)
    where += fmt::format("{}{} IS ?{}", i == 0 ? "" : " AND ", quoted_name(keys[i]), i + 1);
  std::vector<sqlite::Value> values(columns.size());
  sqlite::for_each_row(db_of(store), fmt::format("SELECT rowid, {} FROM {} WHERE {}", name_list(columns), table, where),
                       {key_values.begin(), key_values.end()}, [&](const sqlite::Stmt& q) {
                         for (size_t i = 0; i < values.size(); ++i) values[i] = q.value(static_cast<int>(i + 1));
                         row(q.int64(0), values);
                       });
}

// ---- the change log ----

namespace {

constexpr std::string_view kPendingColumns = "seq, tbl, k1, k2, cols, carried";

PendingRow pending_of(const sqlite::Stmt& q) {
  PendingRow row{q.int64(0), q.text(1), {q.value(2)}, std::nullopt, std::nullopt};
  if (!q.is_null(3)) row.key.push_back(q.value(3));
  if (!q.is_null(4)) {
    std::vector<std::string> columns;
    const std::string text = q.text(4);
    for (size_t at = 0; at <= text.size();) {
      const size_t comma = std::min(text.find(',', at), text.size());
      columns.push_back(text.substr(at, comma - at));
      at = comma + 1;
    }
    row.columns = std::move(columns);
  }
  if (!q.is_null(5)) {
    sqlite::Blob heads = q.blob(5);
    row.carried = std::string(heads.begin(), heads.end());
  }
  return row;
}

void delete_pending(sqlite::Db& db, std::span<const int64_t> seqs) {
  sqlite::Stmt q(db, "DELETE FROM replica_pending WHERE seq = ?1");
  for (int64_t seq : seqs) {
    q.reset();
    q.bind(1, sqlite::Value(seq));
    while (q.step()) {
    }
  }
}

}  // namespace

std::optional<std::string> replica_mark(Store& store) {
  return sqlite::query_optional(db_of(store), "SELECT heads FROM replica_mark", {}, [](const sqlite::Stmt& q) {
    sqlite::Blob heads = q.blob(0);
    return std::string(heads.begin(), heads.end());
  });
}

void start_change_log(Store& store) {
  sqlite::Db& db = db_of(store);
  sqlite::Transaction tx(db, sqlite::TxMode::write);
  start_recording(db);
  db.execute("INSERT OR IGNORE INTO replica_mark (id, heads, recording) VALUES (1, x'', 1)");
  tx.commit();
}

std::pair<std::vector<PendingRow>, int64_t> pending_rows(Store& store) {
  const int64_t last = sqlite::query_one(db_of(store), "SELECT coalesce(max(seq), 0) FROM replica_pending", {},
                                         sqlite::first_int64);
  return {sqlite::query_rows(db_of(store),
                             fmt::format("SELECT {} FROM replica_pending WHERE seq <= ?1 ORDER BY seq", kPendingColumns),
                             {last}, pending_of),
          last};
}

void note_carried(Store& store, std::span<const int64_t> seqs, std::string_view heads, uint64_t max_op) {
  // Most exchanges carry nothing new: no write then.
  if (seqs.empty() && max_op <= replica_clock(store)) return;
  sqlite::Transaction tx(db_of(store), sqlite::TxMode::write);
  db_of(store).execute("UPDATE replica_mark SET clock = max(clock, ?1)", {static_cast<int64_t>(max_op)});
  sqlite::Stmt q(db_of(store), "UPDATE replica_pending SET carried = ?1 WHERE seq = ?2");
  for (int64_t seq : seqs) {
    q.reset();
    q.bind(1, sqlite::Value(sqlite::Blob(heads.begin(), heads.end())));
    q.bind(2, sqlite::Value(seq));
    while (q.step()) {
    }
  }
  tx.commit();
}

uint64_t replica_clock(Store& store) {
  const auto clock = sqlite::query_optional(db_of(store), "SELECT clock FROM replica_mark", {}, sqlite::first_int64);
  return static_cast<uint64_t>(clock.value_or(0));
}

std::optional<LostHistory> lost_history(Store& store) {
  return sqlite::query_optional(
      db_of(store), "SELECT lost_heads, lost_changes FROM replica_mark WHERE lost_heads IS NOT NULL", {},
      [](const sqlite::Stmt& q) {
        const sqlite::Blob heads = q.blob(0), changes = q.blob(1);
        return LostHistory{std::string(heads.begin(), heads.end()), std::string(changes.begin(), changes.end())};
      });
}

void keep_lost_history(Store& store, const LostHistory& lost) {
  LostHistory all = lost_history(store).value_or(LostHistory{});
  // Hashes are 32 bytes each: the union of both lists, each hash once.
  auto add = [](std::string& into, std::string_view hashes) {
    std::set<std::string_view> have;
    for (size_t at = 0; at + 32 <= into.size(); at += 32) have.insert(std::string_view(into).substr(at, 32));
    std::string more;
    for (size_t at = 0; at + 32 <= hashes.size(); at += 32)
      if (!have.contains(hashes.substr(at, 32))) more.append(hashes.substr(at, 32));
    into += more;
  };
  add(all.heads, lost.heads);
  add(all.changes, lost.changes);
  db_of(store).execute("UPDATE replica_mark SET lost_heads = ?1, lost_changes = ?2",
                       {sqlite::Blob(all.heads.begin(), all.heads.end()),
                        sqlite::Blob(all.changes.begin(), all.changes.end())});
}

void forget_lost_history(Store& store) {
  db_of(store).execute("UPDATE replica_mark SET lost_heads = NULL, lost_changes = NULL WHERE lost_heads IS NOT NULL");
}

void forget_pending(Store& store, std::span<const int64_t> seqs) {
  if (seqs.empty()) return;
  sqlite::Transaction tx(db_of(store), sqlite::TxMode::write);
  delete_pending(db_of(store), seqs);
  tx.commit();
}

// ---- RowWrite ----

RowWrite::RowWrite(Store& store) : store_(store), transaction_(db_of(store), sqlite::TxMode::write) {
  // Rows arrive table by table, children possibly before the parents they name: the check
  // waits for the commit, after repair_foreign_keys.
  db_of(store_).pragma_bool("defer_foreign_keys", true);
}

// The upsert statement of a table and a column list: the same for most rows of a table, so
// it is prepared once and found again by its table and columns without formatting its text.
sqlite::Stmt& RowWrite::upsert_statement(std::string_view table, std::span<const std::string> columns,
                                         std::span<const std::string_view> keys) {
  std::string id(table);
  for (const auto& column : columns) (id += '\0') += column;
  auto found = statements_.find(id);
  if (found != statements_.end()) {
    found->second.reset();
    return found->second;
  }
  std::string assignments;
  for (const auto& column : columns) {
    if (std::find(keys.begin(), keys.end(), column) != keys.end()) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += fmt::format("{} = excluded.{}", quoted_name(column), quoted_name(column));
  }
  std::string placeholders;
  for (size_t i = 0; i < columns.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
  std::string key_list;
  for (auto key : keys) key_list += (key_list.empty() ? "" : ", ") + std::string(key);
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT({}) DO {}", table,
                                      name_list(columns), placeholders, key_list,
                                      assignments.empty() ? "NOTHING" : "UPDATE SET " + assignments);
  return statements_.try_emplace(std::move(id), db_of(store_), sql).first->second;
}

void RowWrite::upsert(std::string_view table, std::span<const std::string> columns, RowValues values,
                      std::span<const std::string_view> keys) {
  sqlite::Stmt& q = upsert_statement(table, columns, keys);
  for (size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
  while (q.step()) {
  }
}

int64_t RowWrite::delete_row(std::string_view table, int64_t rowid) {
  return db_of(store_).execute(fmt::format("DELETE FROM {} WHERE rowid = ?1", table), {rowid});
}

uint64_t RowWrite::repair_foreign_keys() {
  // SQLite counts the violations this transaction made; none means there is nothing to repair
  // that this write could have broken, and the check of the whole database is not needed.
  int pending = 0, highest = 0;
  if (sqlite3_db_status(db_of(store_).handle(), SQLITE_DBSTATUS_DEFERRED_FKS, &pending, &highest, 0) == SQLITE_OK &&
      pending == 0)
    return 0;
  struct Violation {
    std::string table;
    int64_t rowid = 0;
    int64_t key = 0;
  };
  uint64_t repaired = 0;
  for (;;) {
    const std::vector<Violation> violations =
        sqlite::query_rows(db_of(store_), "PRAGMA foreign_key_check", {}, [](const sqlite::Stmt& check) {
          return Violation{check.text(0), check.int64(1), check.int64(3)};
        });
    if (violations.empty()) return repaired;
    for (const auto& v : violations) {
      const auto key = sqlite::query_optional(
          db_of(store_), fmt::format("SELECT \"from\", on_delete FROM pragma_foreign_key_list('{}') WHERE id = ?1", v.table),
          {v.key}, [](const sqlite::Stmt& q) { return std::pair(q.text(0), q.text(1) == "SET NULL"); });
      if (!key) fail("no foreign key {} on table {}", v.key, v.table);
      const auto& [column, sets_null] = *key;
      if (sets_null) {
        db_of(store_).execute(
            fmt::format("UPDATE {} SET {} = NULL WHERE rowid = ?1", v.table, quoted_name(column)),
            {v.rowid});
      } else {
        delete_row(v.table, v.rowid);
      }
      ++repaired;
    }
  }
}

void RowWrite::commit() { transaction_.commit(); }

void RowWrite::set_logging(bool on) {
  db_of(store_).execute("UPDATE replica_mark SET recording = ?1", {int64_t{on ? 1 : 0}});
}

int64_t RowWrite::last_pending() {
  return sqlite::query_one(db_of(store_), "SELECT coalesce(max(seq), 0) FROM replica_pending", {}, sqlite::first_int64);
}

std::vector<PendingRow> RowWrite::pending_after(int64_t seq) {
  return sqlite::query_rows(db_of(store_),
                            fmt::format("SELECT {} FROM replica_pending WHERE seq > ?1 ORDER BY seq", kPendingColumns),
                            {seq}, pending_of);
}

void RowWrite::clear_pending(std::span<const int64_t> seqs) { delete_pending(db_of(store_), seqs); }

void RowWrite::set_mark(std::string_view heads, uint64_t max_op) {
  start_recording(db_of(store_));
  db_of(store_).execute(
      "INSERT INTO replica_mark (id, heads, recording, clock) VALUES (1, ?1, 1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET heads = excluded.heads, recording = 1, clock = max(clock, excluded.clock)",
      {sqlite::Blob(heads.begin(), heads.end()), static_cast<int64_t>(max_op)});
}

// ---- vector tables ----

std::unordered_set<int64_t> vector_rowids(Store& store, VectorTable table) {
  std::unordered_set<int64_t> rowids;
  sqlite::for_each_row(vec_db_of(store), fmt::format("SELECT rowid FROM {}", vector_table_name(table)), {},
                       [&](const sqlite::Stmt& q) { rowids.insert(q.int64(0)); });
  return rowids;
}

std::vector<PatternTrigger> pattern_triggers(Store& store) {
  return sqlite::query_rows(db_of(store), "SELECT seq, id, trigger FROM patterns", {}, [](const sqlite::Stmt& q) {
    return PatternTrigger{q.int64(0), q.text(1), q.text(2)};
  });
}

std::vector<EpisodeText> episode_texts(Store& store) {
  return sqlite::query_rows(db_of(store),
                            "SELECT id, CASE WHEN embed_text = '' THEN summary ELSE embed_text END FROM episodes", {},
                            [](const sqlite::Stmt& q) { return EpisodeText{q.int64(0), q.text(1)}; });
}

void delete_vector(Store& store, VectorTable table, int64_t rowid) {
  vec_db_of(store).execute(fmt::format("DELETE FROM {} WHERE rowid = ?1", vector_table_name(table)), {rowid});
}

void insert_vector(Store& store, VectorTable table, int64_t rowid, std::span<const float> vector) {
  std::vector<std::uint8_t> blob = embed::vec_to_blob(vector);
  vec_db_of(store).execute(fmt::format("INSERT INTO {} (rowid, embedding) VALUES (?1, ?2)", vector_table_name(table)),
                           {rowid, sqlite::Blob(blob.begin(), blob.end())});
}

}  // namespace qb::core::store
