/*
 * Turns rows of the replica document and of the SQLite store into forms that can be compared, for
 * both export and import. A document row is read into a DocRow, which may lack some columns, while
 * a store row is a full list of values in the order of the caller's column list. given_at ties the
 * two together, so a DocRow has to be used with the same column list it was read with. Rows of
 * either side are matched by key text, which is built from the key values after conversion to
 * document scalars.
 */
#include "core/replica/doc_rows.hpp"

#include <algorithm>

#include "core/text_limits.hpp"

namespace qb::core::replica {

// Each key column must be among the given ones, since the position found is used unchecked;
// doc_row returns no row that lacks one.
std::vector<sqlite::Value> DocRow::key_values(const SyncedTable& table) const {
  std::vector<sqlite::Value> out;
  for (std::string_view k : table.keys)
    out.push_back(values[static_cast<size_t>(std::find(given.begin(), given.end(), k) - given.begin())]);
  return out;
}

// Columns the document does not give are not compared, so a partial row can be held by a store row
// that has more.
bool DocRow::held_by(store::RowValues stored) const {
  for (size_t i = 0; i < values.size(); ++i)
    if (!same_value(stored[given_at[i]], values[i])) return false;
  return true;
}

// The pointer leads into `values` and lasts only while that vector is left unchanged.
const sqlite::Value* DocRow::value_at(size_t c) const {
  auto at = std::find(given_at.begin(), given_at.end(), c);
  return at == given_at.end() ? nullptr : &values[static_cast<size_t>(at - given_at.begin())];
}

namespace {

// The texts the store keeps to its limits, by table and column.
struct LimitedColumn {
  std::string_view table, column;
  const TextLimit& limit;
};
const LimitedColumn kLimitedColumns[] = {
    {"goals", "title", kTitleLimit},           {"goals", "description", kDescriptionLimit},
    {"tasks", "title", kTitleLimit},           {"tasks", "description", kDescriptionLimit},
    {"criteria", "text", kCriterionLimit},     {"attempts", "notes", kNotesLimit},
    {"patterns", "trigger", kPatternTextLimit}, {"patterns", "guidance", kPatternTextLimit},
};

}  // namespace

size_t cut_to_limits(const SyncedTable& table, DocRow& row, const std::vector<sqlite::Value>* stored) {
  size_t cut = 0;
  for (const LimitedColumn& limited : kLimitedColumns) {
    if (limited.table != table.table) continue;
    for (size_t i = 0; i < row.given.size(); ++i) {
      if (row.given[i] != limited.column) continue;
      // `stored` follows the full column list, so it is indexed through given_at, while
      // `row.values` is indexed by i.
      if (stored && same_value((*stored)[row.given_at[i]], row.values[i])) continue;
      const auto* text = std::get_if<std::string>(&row.values[i].get());
      if (!text) continue;
      if (auto shorter = cut_to_limit(limited.limit, *text)) {
        row.values[i] = sqlite::Value(std::move(*shorter));
        ++cut;
      }
    }
  }
  return cut;
}

std::optional<DocRow> doc_row(const crdt::Document& doc, crdt::ObjId table_map, std::string_view key,
                              const SyncedTable& table, const std::vector<std::string>& columns,
                              std::optional<crdt::Document::Position> at) {
  // The row and its columns go through the same reader, so both come from the same point of the
  // history.
  auto read = [&](crdt::ObjId map, std::string_view k) { return at ? doc.get_before(map, k, *at) : doc.get(map, k); };
  auto row = read(table_map, key);
  if (!row || !row->is_map()) return std::nullopt;
  DocRow out;
  for (size_t c = 0; c < columns.size(); ++c) {
    auto value = read(*row->map, columns[c]);
    // A skipped column leaves a gap: with columns id, title, notes and no title in the document,
    // given is {id, notes} and given_at is {0, 2}.
    if (!value || value->is_map()) continue;
    out.given.push_back(columns[c]);
    out.given_at.push_back(c);
    out.values.push_back(to_sql_value(value->scalar));
  }
  const bool complete = std::all_of(table.keys.begin(), table.keys.end(), [&](std::string_view k) {
    return std::find(out.given.begin(), out.given.end(), k) != out.given.end();
  });
  if (!complete) return std::nullopt;
  return out;
}

// `key_sql` must be in the order of table.keys, because the names are paired with the values by
// position.
std::string key_text_of(const SyncedTable& table, store::RowValues key_sql) {
  const std::vector<std::string> key_columns(table.keys.begin(), table.keys.end());
  std::vector<crdt::Scalar> key_values;
  for (const auto& v : key_sql) key_values.push_back(to_document_value(v));
  return row_key(table.keys, key_columns, key_values);
}

std::unordered_map<std::string, std::vector<sqlite::Value>> store_rows(store::Store& store, const SyncedTable& table,
                                                                      const std::vector<std::string>& columns) {
  std::unordered_map<std::string, std::vector<sqlite::Value>> rows;
  std::vector<crdt::Scalar> scalars(columns.size());
  store::read_rows(store, table.table, columns, [&](store::RowValues row) {
    for (size_t i = 0; i < columns.size(); ++i) scalars[i] = to_document_value(row[i]);
    // The first row read stays when two share a key text: "a/b" with "c" and "a" with "b/c" both
    // join to "a/b/c".
    rows.try_emplace(row_key(table.keys, columns, scalars), row.begin(), row.end());
  });
  return rows;
}

std::optional<std::vector<sqlite::Value>> stored_row(store::Store& store, const SyncedTable& table,
                                                     const std::vector<std::string>& columns, store::RowValues key_sql) {
  std::optional<std::vector<sqlite::Value>> out;
  store::read_rows_with_key(store, table.table, columns, table.keys, key_sql,
                            [&](int64_t, store::RowValues row) { out.emplace(row.begin(), row.end()); });
  return out;
}

// The index is the position in SYNCED_TABLES, which import also uses for its arrays per table.
std::optional<size_t> table_index(std::string_view name) {
  for (size_t t = 0; t < SYNCED_TABLES.size(); ++t)
    if (SYNCED_TABLES[t].table == name) return t;
  return std::nullopt;
}

}  // namespace qb::core::replica
