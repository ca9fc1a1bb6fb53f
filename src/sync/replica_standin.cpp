// TEMPORARY STAND-IN (see the header): deleted when src/core/replica/ is merged.
#include "sync/replica_standin.hpp"

#include <map>
#include <set>

#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::replica {
namespace {

// `keys` joined with "/" name a row in the document and are the conflict target of the import's
// upsert, which needs a unique index over just those columns. `local` columns are left out in both
// directions.
struct SyncedTable {
  std::string_view table;
  std::vector<std::string_view> keys;
  std::vector<std::string_view> local;
};

// The order of `keys` is part of the document's format: swapping the two keys of a table would
// rename its rows, and the next export would remove the old entries and write new ones.
const std::vector<SyncedTable>& synced_tables() {
  static const std::vector<SyncedTable> tables = {
      {"goals", {"id"}, {}},
      {"tasks", {"id"}, {}},
      {"task_deps", {"task_id", "depends_on"}, {}},
      {"criteria", {"task_id", "position"}, {}},
      {"attempts", {"uid"}, {"id"}},
      {"patterns", {"id"}, {"seq"}},
      {"goal_patterns", {"goal_id", "pattern_id"}, {}},
      {"episodes", {"uid"}, {"id"}},
      {"test_runs", {"id"}, {"episode_id"}},
  };
  return tables;
}

// Read from the live schema, so a column added to a table joins the sync unless `local` lists it.
std::vector<std::string> synced_columns(sqlite::Db& db, const SyncedTable& t) {
  sqlite::Stmt q(db, fmt::format("SELECT name FROM pragma_table_info('{}')", t.table));
  std::vector<std::string> out;
  while (q.step()) {
    std::string name = q.text(0);
    bool local = false;
    for (auto l : t.local) local |= l == name;
    if (!local) out.push_back(name);
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& names, std::string_view sep = ", ") {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : std::string(sep)) + "\"" + n + "\"";
  return out;
}

// Column `i` of the row, read by its storage class (the query selects typeof(c), c pairs).
crdt::Scalar cell(const sqlite::Stmt& q, int i) {
  // Pair `i` sits at result columns 2i and 2i + 1: for i = 3 the type is in column 6 and the value
  // in 7. A NULL matches no branch and ends as monostate.
  std::string_view type = q.text_view(2 * i);
  int c = 2 * i + 1;
  if (type == "integer") return q.int64(c);
  if (type == "real") return q.real(c);
  if (type == "text") return utf8_lossy(q.text_view(c));
  if (type == "blob") {
    auto b = q.blob(c);
    return crdt::Bytes{std::string(b.begin(), b.end())};
  }
  return std::monostate{};
}

// The reverse of cell(), for the import. A bool goes in as 1 or 0, and a scalar that no branch
// takes becomes NULL.
sqlite::Value sql_value(const crdt::Scalar& s) {
  if (auto* i = std::get_if<int64_t>(&s)) return *i;
  if (auto* u = std::get_if<crdt::Uint>(&s)) return static_cast<int64_t>(u->value);
  if (auto* d = std::get_if<double>(&s)) return *d;
  if (auto* t = std::get_if<std::string>(&s)) return *t;
  if (auto* b = std::get_if<crdt::Bytes>(&s)) return sqlite::Blob(b->value.begin(), b->value.end());
  if (auto* f = std::get_if<bool>(&s)) return int64_t{*f ? 1 : 0};
  return std::nullopt;
}

// The import's deletion scan spells text and integer keys the same way. If the two came apart, it
// would fail to recognise rows just written and delete them.
std::string key_text(const crdt::Scalar& s) {
  if (auto* t = std::get_if<std::string>(&s)) return *t;
  if (auto* i = std::get_if<int64_t>(&s)) return std::to_string(*i);
  return "";
}

// Follows the order of `t.keys`, not that of the columns: a criteria row with task_id "a" and
// position 2 gets "a/2".
std::string row_key(const SyncedTable& t, const std::vector<std::string>& columns,
                    const std::vector<crdt::Scalar>& values) {
  std::string key;
  for (size_t k = 0; k < t.keys.size(); ++k) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == t.keys[k]) key += (k ? "/" : "") + key_text(values[i]);
    }
  }
  return key;
}

// Lets the export skip unchanged cells. A missing value or a map counts as different, and a double
// matches only a double, so 1.0 replaces an integer 1.
bool same(const std::optional<crdt::Value>& current, const crdt::Scalar& value) {
  if (!current || current->is_map()) return false;
  if (auto* a = std::get_if<double>(&current->scalar)) {
    auto* b = std::get_if<double>(&value);
    return b && *a == *b;
  }
  return current->scalar == value;
}

// Empty both when the key is absent and when it holds a plain value. It takes the document as
// const, so a lookup cannot add the map.
std::optional<crdt::ObjId> map_of(const crdt::Document& doc, crdt::ObjId parent, std::string_view key) {
  auto v = doc.get(parent, key);
  if (v && v->is_map()) return *v->map;
  return std::nullopt;
}

}  // namespace

// Works cell by cell, so that a row edited in one column puts only that column. Rows of the
// document whose key the table no longer has are removed, and one commit covers all the tables.
void export_replica(crdt::Replica& replica, store::Store& store) {
  auto& doc = replica.doc;
  for (const auto& t : synced_tables()) {
    crdt::ObjId table = crdt::map_at(doc, crdt::kRoot, t.table);
    std::vector<std::string> columns = synced_columns(store.db(), t);
    std::string select;
    for (const auto& c : columns) select += fmt::format("{}typeof(\"{}\"), \"{}\"", select.empty() ? "" : ", ", c, c);
    sqlite::Stmt q(store.db(), fmt::format("SELECT {} FROM {}", select, t.table));
    std::set<std::string> seen;
    std::vector<crdt::Scalar> values(columns.size());
    while (q.step()) {
      for (size_t i = 0; i < columns.size(); ++i) values[i] = cell(q, static_cast<int>(i));
      std::string key = row_key(t, columns, values);
      crdt::ObjId row = crdt::map_at(doc, table, key);
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!same(doc.get(row, columns[i]), values[i])) doc.put(row, columns[i], values[i]);
      }
      seen.insert(std::move(key));
    }
    for (const auto& key : doc.keys(table)) {
      if (!seen.count(key)) doc.remove(table, key);
    }
  }
  doc.commit();
}

// The document wins: each table is upserted from it, then rows it does not have are deleted. A row
// that exists only in the store is therefore lost unless export_replica ran first.
ImportStats import_replica(crdt::Replica& replica, store::Store& store) {
  const auto& doc = replica.doc;
  auto& db = store.db();
  std::vector<std::vector<std::string>> columns;
  for (const auto& t : synced_tables()) columns.push_back(synced_columns(db, t));
  ImportStats stats;
  sqlite::Transaction tx(db);
  // A row may refer to one that is written later in the loop, so foreign keys are checked at the
  // commit. SQLite switches this setting off at each commit or rollback, hence it is set inside
  // the transaction.
  db.pragma_bool("defer_foreign_keys", true);
  for (size_t ti = 0; ti < synced_tables().size(); ++ti) {
    const auto& t = synced_tables()[ti];
    std::set<std::string> seen;
    std::map<std::string, sqlite::Stmt> upserts;  // by recorded column list
    // Without a map for the table `seen` stays empty, and the scan below deletes all of the
    // table's rows.
    if (auto table = map_of(doc, crdt::kRoot, t.table)) {
      for (const auto& key : doc.keys(*table)) {
        auto row = map_of(doc, *table, key);
        if (!row) continue;
        std::vector<std::string> names;
        std::vector<sqlite::Value> values;
        for (const auto& c : columns[ti]) {
          auto v = doc.get(*row, c);
          // A column the document lacks is left out of the statement: an existing row keeps its
          // value and a new one gets the column's default.
          if (!v || v->is_map()) continue;
          names.push_back(c);
          values.push_back(sql_value(v->scalar));
        }
        bool keys_present = true;
        std::vector<std::string> assignments;
        for (auto k : t.keys) keys_present &= std::find(names.begin(), names.end(), k) != names.end();
        // A row skipped here is not in `seen` either, so a stored row of that key is deleted
        // below.
        if (!keys_present) continue;
        for (const auto& n : names) {
          if (std::find(t.keys.begin(), t.keys.end(), n) == t.keys.end())
            assignments.push_back(fmt::format("\"{}\" = excluded.\"{}\"", n, n));
        }
        // Rows recorded with different columns need different statements, so one is prepared per
        // column list and reused within the table.
        std::string signature = quoted_list(names);
        auto it = upserts.find(signature);
        if (it == upserts.end()) {
          std::string marks;
          for (size_t i = 0; i < names.size(); ++i) marks += i ? ", ?" : "?";
          std::string keys;
          for (auto k : t.keys) keys += (keys.empty() ? "" : ", ") + std::string(k);
          // When the document gives nothing but key columns, as for a task_deps row with just its
          // two ids, there is nothing to update on a conflict.
          std::string action = "NOTHING";
          if (!assignments.empty()) {
            action = "UPDATE SET ";
            for (size_t i = 0; i < assignments.size(); ++i) action += (i ? ", " : "") + assignments[i];
          }
          it = upserts
                   .emplace(signature, sqlite::Stmt(db, fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT({}) DO {}",
                                                                  t.table, signature, marks, keys, action)))
                   .first;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        it->second.reset();
        it->second.bind_all(values);
        while (it->second.step()) {
        }
        // This is the document's map key, while the scan below builds its key from the stored
        // columns. The two must agree, or the row just written is deleted again.
        seen.insert(key);
        ++stats.upserted;
      }
    }
    std::vector<std::string> key_cols(t.keys.begin(), t.keys.end());
    std::string select;
    for (const auto& k : key_cols) select += fmt::format(", typeof(\"{}\"), \"{}\"", k, k);
    sqlite::Stmt q(db, fmt::format("SELECT rowid{} FROM {}", select, t.table));
    // Rowids are gathered first and deleted after the scan, because SQLite does not define what a
    // running SELECT sees of rows changed under it.
    std::vector<int64_t> doomed;
    while (q.step()) {
      std::string key;
      for (size_t k = 0; k < key_cols.size(); ++k) {
        // Column 0 is the rowid, so key `k` has its type at 1 + 2k and its value at 2 + 2k:
        // columns 3 and 4 for the second key.
        std::string_view type = q.text_view(static_cast<int>(1 + 2 * k));
        int c = static_cast<int>(2 + 2 * k);
        key += (k ? "/" : "") + (type == "integer" ? std::to_string(q.int64(c)) : std::string(q.text_view(c)));
      }
      if (!seen.count(key)) doomed.push_back(q.int64(0));
    }
    for (int64_t rowid : doomed) {
      stats.deleted += static_cast<uint64_t>(db.execute(fmt::format("DELETE FROM {} WHERE rowid = ?1", t.table), {rowid}));
    }
  }
  tx.commit();
  return stats;
}

// Revoked devices are listed too. A missing name or added_at reads as "", but a missing revoked_at
// stays empty, since is_paired() takes that as not revoked.
std::vector<DeviceEntry> list_devices(const crdt::Replica& replica) {
  const auto& doc = replica.doc;
  std::vector<DeviceEntry> out;
  auto devices = map_of(doc, crdt::kRoot, "devices");
  if (!devices) return out;
  for (const auto& id : doc.keys(*devices)) {
    auto entry = map_of(doc, *devices, id);
    if (!entry) continue;
    out.push_back({id, crdt::text_at(doc, *entry, "name").value_or(""), crdt::text_at(doc, *entry, "added_at").value_or(""),
                   crdt::text_at(doc, *entry, "revoked_at")});
  }
  return out;
}

bool is_paired(const crdt::Replica& replica, std::string_view id) {
  for (const auto& d : list_devices(replica)) {
    if (d.id == id && !d.revoked_at) return true;
  }
  return false;
}

// The revocation check comes before any write, so a refusal leaves the document as it was. Adding
// a known device again updates its name and keeps its first added_at.
void add_device(crdt::Replica& replica, std::string_view id, std::string_view name, Time at) {
  for (const auto& d : list_devices(replica)) {
    if (d.id == id && d.revoked_at) fail("device {} was revoked", id);
  }
  auto& doc = replica.doc;
  crdt::ObjId devices = crdt::map_at(doc, crdt::kRoot, "devices");
  crdt::ObjId entry = crdt::map_at(doc, devices, id);
  doc.put(entry, "name", std::string(name));
  if (!doc.get(entry, "added_at")) doc.put(entry, "added_at", rfc3339_text(at));
  doc.commit();
}

// The entry stays and is only marked, which is what lets add_device() refuse the id later.
// Revoking again replaces the time.
void revoke_device(crdt::Replica& replica, std::string_view id, Time at) {
  auto& doc = replica.doc;
  auto devices = map_of(doc, crdt::kRoot, "devices");
  auto entry = devices ? map_of(doc, *devices, id) : std::nullopt;
  if (!entry) fail("no device {}", id);
  doc.put(*entry, "revoked_at", rfc3339_text(at));
  doc.commit();
}

// An unknown device or one not revoked is left alone, without a commit.
void unrevoke_device(crdt::Replica& replica, std::string_view id) {
  auto& doc = replica.doc;
  auto devices = map_of(doc, crdt::kRoot, "devices");
  auto entry = devices ? map_of(doc, *devices, id) : std::nullopt;
  if (!entry || !doc.get(*entry, "revoked_at")) return;
  doc.remove(*entry, "revoked_at");
  doc.commit();
}

}  // namespace qb::core::replica
