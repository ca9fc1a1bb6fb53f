#include "core/replica/export.hpp"

#include <map>
#include <unordered_set>

#include "core/store/replica_rows.hpp"

namespace qb::core::replica {

namespace {

// Writes one store row into its row map: the columns whose value or kind differ.
void write_row(crdt::Document& doc, crdt::ObjId table_map, const std::string& key,
               const std::vector<std::string>& columns, std::vector<crdt::Scalar>& values) {
  const crdt::ObjId row_map = crdt::map_at(doc, table_map, key);
  for (size_t i = 0; i < columns.size(); ++i) {
    auto current = doc.get(row_map, columns[i]);
    if (current && !current->is_map() && scalars_equal(current->scalar, values[i])) continue;
    doc.put(row_map, columns[i], std::move(values[i]));
  }
}

void export_all(crdt::Document& doc, store::Store& store) {
  for (const SyncedTable& table : SYNCED_TABLES) {
    const crdt::ObjId table_map = crdt::map_at(doc, crdt::kRoot, table.table);
    const std::vector<std::string> columns = synced_columns(store, table);
    std::unordered_set<std::string> seen;
    std::vector<crdt::Scalar> values(columns.size());
    store::read_rows(store, table.table, columns, [&](store::RowValues row) {
      for (size_t i = 0; i < columns.size(); ++i) values[i] = to_document_value(row[i]);
      std::string key = row_key(table.keys, columns, values);
      write_row(doc, table_map, key, columns, values);
      seen.insert(std::move(key));
    });
    for (const std::string& key : doc.keys(table_map))
      if (!seen.contains(key)) doc.remove(table_map, key);
  }
}

// The rows the log names, each read again by its key: written when the store has it, deleted
// from the table map when it does not.
void export_logged(crdt::Document& doc, store::Store& store, const std::vector<store::PendingRow>& logged) {
  for (const SyncedTable& table : SYNCED_TABLES) {
    // Each key once, however often it was written.
    std::map<std::string, const std::vector<sqlite::Value>*> keys;
    const std::vector<std::string> key_columns(table.keys.begin(), table.keys.end());
    std::vector<crdt::Scalar> key_values(table.keys.size());
    for (const auto& row : logged) {
      if (row.table != table.table || row.key.size() != table.keys.size()) continue;
      for (size_t i = 0; i < row.key.size(); ++i) key_values[i] = to_document_value(row.key[i]);
      keys.try_emplace(row_key(table.keys, key_columns, key_values), &row.key);
    }
    if (keys.empty()) continue;
    const crdt::ObjId table_map = crdt::map_at(doc, crdt::kRoot, table.table);
    const std::vector<std::string> columns = synced_columns(store, table);
    std::vector<crdt::Scalar> values(columns.size());
    for (const auto& [key, key_sql] : keys) {
      bool present = false;
      store::read_rows_with_key(store, table.table, columns, table.keys, *key_sql, [&](int64_t, store::RowValues row) {
        for (size_t i = 0; i < columns.size(); ++i) values[i] = to_document_value(row[i]);
        write_row(doc, table_map, row_key(table.keys, columns, values), columns, values);
        present = true;
      });
      if (!present) doc.remove(table_map, key);
    }
  }
}

}  // namespace

std::string heads_text(const crdt::Document& doc) {
  std::string out;
  for (const crdt::Hash& h : doc.heads()) out.append(reinterpret_cast<const char*>(h.data()), h.size());
  return out;
}

Exported export_replica(Replica& replica, store::Store& store) {
  crdt::Document& doc = replica.doc;
  Exported exported;
  const std::optional<std::string> mark = store::replica_mark(store);
  // The import finds the writes made during the exchange in the log, the first sync's included.
  if (!mark) store::start_change_log(store);
  // Read before the rows: a write logged later stays in the log for the next export.
  auto [logged, last] = store::pending_rows(store);
  exported.logged = last;
  exported.from_log = mark && !mark->empty() && *mark == heads_text(doc);
  if (exported.from_log) {
    export_logged(doc, store, logged);
  } else {
    export_all(doc, store);
  }
  doc.commit();
  exported.ops = doc.position().ops;
  exported.version = doc.version();
  return exported;
}

}  // namespace qb::core::replica
