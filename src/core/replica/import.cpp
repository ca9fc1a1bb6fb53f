#include "core/replica/import.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/store/replica_rows.hpp"

namespace qb::core::replica {

namespace {

// The store's rows of one table by key text, with the values of `columns`: what an import
// compares the document's rows against, so that a row that already holds them is not written.
std::unordered_map<std::string, std::vector<sqlite::Value>> store_rows(store::Store& store, const SyncedTable& table,
                                                                      const std::vector<std::string>& columns) {
  std::unordered_map<std::string, std::vector<sqlite::Value>> rows;
  std::vector<crdt::Scalar> scalars(columns.size());
  store::read_rows(store, table.table, columns, [&](store::RowValues row) {
    for (size_t i = 0; i < columns.size(); ++i) scalars[i] = to_document_value(row[i]);
    rows.try_emplace(row_key(table.keys, columns, scalars), row.begin(), row.end());
  });
  return rows;
}

// Upserts the complete rows of one table map that differ from the store's (`current`); returns
// their keys, the unchanged ones included, and adds them all to `upserted`.
std::unordered_set<std::string> upsert_rows(const crdt::Document& doc, crdt::ObjId table_map,
                                            const SyncedTable& table, const std::vector<std::string>& columns,
                                            const std::unordered_map<std::string, std::vector<sqlite::Value>>& current,
                                            store::RowWrite& write, uint64_t& upserted) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> given;
  std::vector<size_t> given_at;  // index of each given column in `columns`
  std::vector<sqlite::Value> values;
  for (std::string& key : doc.keys(table_map)) {
    auto row = doc.get(table_map, key);
    if (!row || !row->is_map()) continue;
    given.clear();
    given_at.clear();
    values.clear();
    for (size_t c = 0; c < columns.size(); ++c) {
      auto value = doc.get(*row->map, columns[c]);
      if (!value || value->is_map()) continue;
      given.push_back(columns[c]);
      given_at.push_back(c);
      values.push_back(to_sql_value(value->scalar));
    }
    const bool complete = std::all_of(table.keys.begin(), table.keys.end(), [&](std::string_view k) {
      return std::find(given.begin(), given.end(), k) != given.end();
    });
    if (!complete) continue;
    // Equal in storage class and payload, key columns included: the upsert would find this very
    // row and set what it holds.
    auto stored = current.find(key);
    bool unchanged = stored != current.end();
    for (size_t i = 0; unchanged && i < values.size(); ++i)
      unchanged = stored->second[given_at[i]].get() == values[i].get();
    if (!unchanged) write.upsert(table.table, given, values, table.keys);
    seen.insert(std::move(key));
    ++upserted;
  }
  return seen;
}

// Deletes the table's store rows whose key text is not in `seen`; returns SQLite's count.
uint64_t delete_unseen(store::Store& store, const SyncedTable& table, const std::unordered_set<std::string>& seen,
                       store::RowWrite& write) {
  const std::vector<std::string> key_columns(table.keys.begin(), table.keys.end());
  std::vector<int64_t> gone;
  std::vector<crdt::Scalar> key_values(table.keys.size());
  store::read_row_keys(store, table.table, table.keys, [&](int64_t rowid, store::RowValues keys) {
    for (size_t i = 0; i < keys.size(); ++i) key_values[i] = to_document_value(keys[i]);
    if (!seen.contains(row_key(table.keys, key_columns, key_values))) gone.push_back(rowid);
  });
  uint64_t deleted = 0;
  for (int64_t rowid : gone) deleted += static_cast<uint64_t>(write.delete_row(table.table, rowid));
  return deleted;
}

// The texts the import will need vectors for, read off the document and the store as they are
// now: the trigger of each document pattern that is new here, lacks its vector or changes its
// trigger, and the text of each document episode that is new here or lacks its vector.
std::vector<std::string> texts_to_embed(const crdt::Document& doc, store::Store& store) {
  using store::VectorTable;
  std::vector<std::string> texts;
  if (auto patterns = doc.get(crdt::kRoot, "patterns"); patterns && patterns->is_map()) {
    const std::unordered_set<int64_t> have = store::vector_rowids(store, VectorTable::patterns);
    std::unordered_map<std::string, std::string> embedded;  // id -> trigger of the patterns that have a vector
    for (auto& p : store::pattern_triggers(store))
      if (have.contains(p.seq)) embedded.emplace(std::move(p.id), std::move(p.trigger));
    for (const std::string& key : doc.keys(*patterns->map)) {
      auto row = doc.get(*patterns->map, key);
      if (!row || !row->is_map()) continue;
      auto id = crdt::text_at(doc, *row->map, "id");
      auto trigger = crdt::text_at(doc, *row->map, "trigger");
      if (!id || !trigger) continue;
      auto kept = embedded.find(*id);
      if (kept != embedded.end() && kept->second == *trigger) continue;
      texts.push_back(std::move(*trigger));
    }
  }
  if (auto episodes = doc.get(crdt::kRoot, "episodes"); episodes && episodes->is_map()) {
    const std::unordered_set<int64_t> have = store::vector_rowids(store, VectorTable::episodes);
    std::unordered_set<std::string> embedded;  // uids of the episodes that have a vector
    static constexpr std::string_view kUid[] = {"uid"};
    store::read_row_keys(store, "episodes", kUid, [&](int64_t rowid, store::RowValues keys) {
      const auto* uid = std::get_if<std::string>(&keys[0].get());
      if (uid && have.contains(rowid)) embedded.insert(*uid);
    });
    for (const std::string& key : doc.keys(*episodes->map)) {
      auto row = doc.get(*episodes->map, key);
      if (!row || !row->is_map()) continue;
      auto uid = crdt::text_at(doc, *row->map, "uid");
      if (!uid || embedded.contains(*uid)) continue;
      auto text = crdt::text_at(doc, *row->map, "embed_text");
      if (!text || text->empty()) text = crdt::text_at(doc, *row->map, "summary");
      if (text) texts.push_back(std::move(*text));
    }
  }
  return texts;
}

}  // namespace

ImportStats import_replica(const Replica& replica, store::Store& store, TextEmbedder& embedder) {
  const crdt::Document& doc = replica.doc;
  const PriorTriggers prior = prior_triggers(store);
  std::vector<std::vector<std::string>> columns;
  for (const SyncedTable& table : SYNCED_TABLES) columns.push_back(synced_columns(store, table));

  // The model's work is done before the write lock is taken, so that other writers are not
  // kept waiting through it. A text missed here (another process wrote meanwhile) is embedded
  // inside the write.
  const EmbeddedTexts ready = embed_texts(texts_to_embed(doc, store), embedder);

  ImportStats stats;
  store::RowWrite write(store);
  for (size_t t = 0; t < SYNCED_TABLES.size(); ++t) {
    const SyncedTable& table = SYNCED_TABLES[t];
    // A document without this table's map says nothing about its rows (a damaged or foreign
    // document); reading that as "no rows" would empty the table here, and the next export
    // would carry the deletions to every paired device.
    auto table_map = doc.get(crdt::kRoot, table.table);
    if (!table_map || !table_map->is_map()) continue;
    const auto current = store_rows(store, table, columns[t]);
    const auto seen = upsert_rows(doc, *table_map->map, table, columns[t], current, write, stats.upserted);
    stats.deleted += delete_unseen(store, table, seen, write);
  }
  stats.orphans_fixed = write.repair_foreign_keys();
  stats.reindexed = reindex_vectors(store, prior, embedder, ready);
  write.commit();
  return stats;
}

}  // namespace qb::core::replica
