#include "core/replica/export.hpp"

#include <unordered_set>

#include "core/store/replica_rows.hpp"

namespace qb::core::replica {

void export_replica(Replica& replica, store::Store& store) {
  crdt::Document& doc = replica.doc;
  for (const SyncedTable& table : SYNCED_TABLES) {
    const crdt::ObjId table_map = crdt::map_at(doc, crdt::kRoot, table.table);
    const std::vector<std::string> columns = synced_columns(store, table);
    std::unordered_set<std::string> seen;
    std::vector<crdt::Scalar> values(columns.size());
    store::read_rows(store, table.table, columns, [&](store::RowValues row) {
      for (size_t i = 0; i < columns.size(); ++i) values[i] = to_document_value(row[i]);
      std::string key = row_key(table.keys, columns, values);
      const crdt::ObjId row_map = crdt::map_at(doc, table_map, key);
      for (size_t i = 0; i < columns.size(); ++i) {
        auto current = doc.get(row_map, columns[i]);
        if (current && !current->is_map() && scalars_equal(current->scalar, values[i])) continue;
        doc.put(row_map, columns[i], std::move(values[i]));
      }
      seen.insert(std::move(key));
    });
    for (const std::string& key : doc.keys(table_map))
      if (!seen.contains(key)) doc.remove(table_map, key);
  }
  doc.commit();
}

}  // namespace qb::core::replica
