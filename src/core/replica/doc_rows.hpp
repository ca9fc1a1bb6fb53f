// The rows export and import compare: a row of the document (now, or as it stood at a point of
// its history), a store row by its key, and the key text of either.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/replica/synced_tables.hpp"
#include "core/store/replica_rows.hpp"

namespace qb::core::replica {

// A complete row of the document: the columns of the store's list that its row map gives, with
// their SQLite values.
struct DocRow {
  std::vector<std::string> given;
  std::vector<size_t> given_at;  // index of each given column in the column list
  std::vector<sqlite::Value> values;

  // The values of the key columns, in key order.
  std::vector<sqlite::Value> key_values(const SyncedTable& table) const;
  // Whether a store row holds every given value: equal in storage class and payload.
  bool held_by(store::RowValues stored) const;
  // The value of column `c` (an index into the column list), or nothing when not given.
  const sqlite::Value* value_at(size_t c) const;
};

// Cuts each text of `row` that is longer than the store keeps to its limit, ending in the mark
// (core/text_limits.hpp): a store written by an older build, or a hostile peer, holds longer ones
// than this device takes. A text that the store's row `stored` holds already stays whole: it comes
// from this device, not from a peer. Returns how many were cut.
size_t cut_to_limits(const SyncedTable& table, DocRow& row, const std::vector<sqlite::Value>* stored = nullptr);

// The row under `key` as the document holds it now, or as it stood at `at`; nothing when the key
// holds no row map or the row lacks a key column.
std::optional<DocRow> doc_row(const crdt::Document& doc, crdt::ObjId table_map, std::string_view key,
                              const SyncedTable& table, const std::vector<std::string>& columns,
                              std::optional<crdt::Document::Position> at = std::nullopt);

// The key text of a row of `table` from the values of its key columns.
std::string key_text_of(const SyncedTable& table, store::RowValues key_sql);

// The store's rows of `table` by key text, with the values of `columns`.
std::unordered_map<std::string, std::vector<sqlite::Value>> store_rows(store::Store& store, const SyncedTable& table,
                                                                      const std::vector<std::string>& columns);

// The store's row of `table` whose key values are `key_sql`, with the values of `columns`.
std::optional<std::vector<sqlite::Value>> stored_row(store::Store& store, const SyncedTable& table,
                                                     const std::vector<std::string>& columns, store::RowValues key_sql);

// The index of the synced table called `name`.
std::optional<size_t> table_index(std::string_view name);

// Equal in storage class and payload.
inline bool same_value(const sqlite::Value& a, const sqlite::Value& b) { return a.get() == b.get(); }

}  // namespace qb::core::replica
