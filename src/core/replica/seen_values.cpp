/*
 * Walks the synced tables and, where the document shows a change from a given set of hashes but
 * the store disagrees, writes the store's side into the document: a removal for a missing row, a
 * value for a differing column. seen_changes builds that set from packed hashes, and put_back_seen
 * consults it through seen_shown for rows and columns alike.
 */
#include "core/replica/seen_values.hpp"

#include <cstring>

#include "core/replica/doc_rows.hpp"
#include "core/replica/export.hpp"

namespace qb::core::replica {

namespace {

// A scalar as bytes of its own, for the identity of a change that writes it.
std::string scalar_bytes(const crdt::Scalar& value) {
  std::string raw;
  // The number returned goes in front, so scalars with equal raw bytes but different numbers stay
  // distinct.
  const uint64_t meta = crdt::encode_scalar(value, raw);
  return std::to_string(meta) + ':' + raw;
}

bool seen_shown(const crdt::Document& doc, const SeenChanges& seen, crdt::ObjId obj, std::string_view key) {
  const std::optional<crdt::Hash> change = doc.change_shown(obj, key);
  return change && seen.contains(*change);
}

}  // namespace

SeenChanges seen_changes(std::string_view hashes) {
  SeenChanges out;
  crdt::Hash h{};
  // A tail shorter than one hash is ignored: 70 bytes give two hashes and leave 6 unread.
  for (size_t at = 0; at + h.size() <= hashes.size(); at += h.size()) {
    std::memcpy(h.data(), hashes.data() + at, h.size());
    out.insert(h);
  }
  return out;
}

size_t put_back_seen(Replica& replica, store::Store& store, const SeenChanges& seen, const LoggedRows& news) {
  crdt::Document& doc = replica.doc;
  size_t put = 0;
  for (size_t t = 0; t < SYNCED_TABLES.size(); ++t) {
    const SyncedTable& table = SYNCED_TABLES[t];
    const auto table_value = doc.get(crdt::kRoot, table.table);
    if (!table_value || !table_value->is_map()) continue;
    const crdt::ObjId table_map = *table_value->map;
    const std::vector<std::string> columns = synced_columns(store, table);
    const auto stored = store_rows(store, table, columns);
    for (const std::string& key : doc.keys(table_map)) {
      const auto logged = news.find({t, key});
      // An entry without columns covers the whole row, so it is skipped here; one that names
      // columns goes on and is checked column by column below.
      if (logged != news.end() && !logged->second) continue;
      std::optional<DocRow> row = doc_row(doc, table_map, key, table, columns);
      if (!row) continue;
      auto held = stored.find(key);
      if (held == stored.end()) {
        // Gone here after this device had seen the row: deleted since.
        if (seen_shown(doc, seen, table_map, key)) {
          doc.remove(table_map, key);
          ++put;
        }
        continue;
      }
      // Without the cut, a value the store holds shortened would look different and be put over
      // the longer one in the document.
      cut_to_limits(table, *row, &held->second);
      const crdt::ObjId row_map = *doc.get(table_map, key)->map;
      for (size_t i = 0; i < row->given.size(); ++i) {
        const sqlite::Value& value = held->second[row->given_at[i]];
        if (logged != news.end() && logged->second->contains(row->given[i])) continue;
        if (same_value(row->values[i], value) || !seen_shown(doc, seen, row_map, row->given[i])) continue;
        crdt::Scalar scalar = to_document_value(value);
        // The identity joins row map, column, value and heads, so writes that differ in one of
        // them get different texts.
        const std::string identity = doc.obj_text(row_map) + '\0' + row->given[i] + '\0' + scalar_bytes(scalar) +
                                     '\0' + heads_text(doc);
        doc.put_over(row_map, row->given[i], std::move(scalar), crdt::weightless_actor(identity));
        ++put;
      }
    }
  }
  return put;
}

}  // namespace qb::core::replica
