#include "core/replica/import.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/replica/doc_rows.hpp"
#include "core/store/replica_rows.hpp"
#include "platform/async/work_pool.hpp"

namespace qb::core::replica {

namespace {

// The rowids of the store's rows of `table` whose key text is `key`. Key texts join the key
// values with "/", so each "/" of a two-column key is tried as the place they were joined.
std::vector<int64_t> rows_named(store::Store& store, const SyncedTable& table, const std::string& key) {
  std::vector<std::vector<sqlite::Value>> candidates;
  if (table.keys.size() == 1) {
    candidates.push_back({sqlite::Value(key)});
  } else {
    for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
      candidates.push_back({sqlite::Value(key.substr(0, at)), sqlite::Value(key.substr(at + 1))});
  }
  const std::vector<std::string> key_columns(table.keys.begin(), table.keys.end());
  std::vector<int64_t> rowids;
  for (const auto& candidate : candidates) {
    store::read_rows_with_key(store, table.table, key_columns, table.keys, candidate,
                              [&](int64_t rowid, store::RowValues keys) {
                                if (key_text_of(table, keys) == key &&
                                    std::find(rowids.begin(), rowids.end(), rowid) == rowids.end())
                                  rowids.push_back(rowid);
                              });
  }
  return rowids;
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


// Which rows of each table an import reads from the document.
struct Scope {
  std::array<bool, SYNCED_TABLES.size()> whole{};
  std::array<std::set<std::string>, SYNCED_TABLES.size()> keys;

  bool reaches(size_t t) const { return whole[t] || !keys[t].empty(); }
};

// Past this many names of one table, reading the whole table costs less than looking each up.
constexpr size_t kKeysBeforeWhole = 256;

// The rows the ops since `since` name: an op on a table map names its row by key, an op in a
// row map (or deeper) the row that holds it, an op on the root the whole table.
Scope scope_since(const crdt::Document& doc, crdt::Document::Position since) {
  Scope scope;
  // Where each map lies: under which table (none: outside the tables) and, for a map below a
  // table map, in which row. Found once per map: a row's ops mostly come together.
  struct Place {
    std::optional<size_t> table;
    std::string row;  // empty for a table map itself
  };
  struct ObjHash {
    size_t operator()(const crdt::ObjId& o) const noexcept { return crdt::mix64(o.counter ^ crdt::mix64(o.actor)); }
  };
  std::unordered_map<crdt::ObjId, Place, ObjHash> places;
  auto place_of = [&](crdt::ObjId obj) -> const Place& {
    if (auto it = places.find(obj); it != places.end()) return it->second;
    // Walk up to the map under the root: the table map; the step below it is the row.
    Place found;
    crdt::ObjId at = obj;
    std::string row;
    for (;;) {
      auto place = doc.place_of(at);
      if (!place) break;
      if (place->first.is_root()) {
        found = Place{table_index(place->second), row};
        break;
      }
      row = std::move(place->second);
      at = place->first;
    }
    return places.emplace(obj, std::move(found)).first->second;
  };
  for (const auto& [obj, key] : doc.ops_after(since)) {
    if (obj.is_root()) {
      if (auto t = table_index(key)) scope.whole[*t] = true;
      continue;
    }
    const Place& place = place_of(obj);
    if (!place.table || scope.whole[*place.table]) continue;
    auto& keys = scope.keys[*place.table];
    keys.insert(place.row.empty() ? std::string(key) : place.row);
    if (keys.size() > kKeysBeforeWhole) {
      scope.whole[*place.table] = true;
      keys.clear();
    }
  }
  return scope;
}

// Writes a document row (its texts that arrive cut to the store's limits) unless the store's row
// holds it already.
void write_row(store::RowWrite& write, const SyncedTable& table, DocRow row,
               const std::optional<std::vector<sqlite::Value>>& stored, ImportStats& stats) {
  const size_t cut = cut_to_limits(table, row, stored ? &*stored : nullptr);
  ++stats.upserted;
  if (stored && row.held_by(*stored)) return;
  stats.texts_cut += cut;
  write.upsert(table.table, row.given, row.values, table.keys);
}

// What the store wrote that the document does not carry yet, by table and key text: the entries
// logged after the export read the log, and those it left for later. A write the import keeps.
struct LocalWrites {
  struct Row {
    std::vector<sqlite::Value> key;
    std::optional<std::set<std::string>> columns;  // none: the whole row
  };
  std::array<std::map<std::string, Row>, SYNCED_TABLES.size()> rows;

  const Row* find(size_t t, const std::string& key) const {
    auto it = rows[t].find(key);
    return it == rows[t].end() ? nullptr : &it->second;
  }
};

// Read inside the import's write transaction: no other writer adds to the log meanwhile.
LocalWrites local_writes(store::RowWrite& write, const Exported& exported) {
  LocalWrites out;
  const std::set<int64_t> kept(exported.kept.begin(), exported.kept.end());
  for (auto& entry : write.pending_after(0)) {
    if (entry.seq <= exported.logged && !kept.contains(entry.seq)) continue;
    auto t = table_index(entry.table);
    if (!t || entry.key.size() != SYNCED_TABLES[*t].keys.size()) continue;
    auto [it, made] = out.rows[*t].try_emplace(key_text_of(SYNCED_TABLES[*t], entry.key));
    if (made) {
      it->second.key = std::move(entry.key);
      it->second.columns.emplace();
    }
    if (!entry.columns) it->second.columns.reset();
    else if (it->second.columns) it->second.columns->insert(entry.columns->begin(), entry.columns->end());
  }
  return out;
}

// Brings a row that this store wrote and the document does not carry yet together with the
// document's, as a write made right after it: the columns written keep the store's values and the
// others follow the document; a row inserted or deleted here stays so. A row the document has
// deleted goes (an edit does not undo a deletion): false, for the caller to delete it; one the
// document never knew stays as it is.
bool merge_local(const crdt::Document& doc, crdt::ObjId table_map, const SyncedTable& table,
                 const std::vector<std::string>& columns, const std::string& key, const LocalWrites::Row& local,
                 store::Store& store, store::RowWrite& write, ImportStats& stats) {
  const auto stored = stored_row(store, table, columns, local.key);
  if (!local.columns || !stored) return true;
  auto now = doc_row(doc, table_map, key, table, columns);
  if (!now) return !doc.ever_held(table_map, key);
  for (size_t i = 0; i < now->values.size(); ++i)
    if (local.columns->contains(now->given[i])) now->values[i] = (*stored)[now->given_at[i]];
  write_row(write, table, std::move(*now), stored, stats);
  return true;
}

// Rows of a table map read on one thread at a time, at least.
constexpr size_t kRowsPerPart = 1024;

// Upserts the complete rows of one table map that differ from the store's (`current`), but for
// those the caller merges (`local`); returns their keys, the unchanged ones included.
std::unordered_set<std::string> upsert_rows(const crdt::Document& doc, crdt::ObjId table_map,
                                            const SyncedTable& table, const std::vector<std::string>& columns,
                                            const std::unordered_map<std::string, std::vector<sqlite::Value>>& current,
                                            store::RowWrite& write, ImportStats& stats,
                                            const std::map<std::string, LocalWrites::Row>& local) {
  std::vector<std::string> keys = doc.keys(table_map);
  // A document with every op in memory is only read, so a large table's rows are read ahead on
  // several threads (one still taking maps in from its saved columns changes as it is read).
  std::vector<std::optional<DocRow>> ahead;
  if (doc.loaded() && keys.size() >= kRowsPerPart * 2) {
    ahead.resize(keys.size());
    const size_t parts = std::min(keys.size() / kRowsPerPart, async::WorkPool::shared().threads() + 1);
    async::WorkPool::shared().run(parts, [&](size_t p) {
      for (size_t i = keys.size() * p / parts; i < keys.size() * (p + 1) / parts; ++i)
        ahead[i] = doc_row(doc, table_map, keys[i], table, columns);
    });
  }
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string& key = keys[i];
    if (local.contains(key)) continue;
    std::optional<DocRow> row = ahead.empty() ? doc_row(doc, table_map, key, table, columns) : std::move(ahead[i]);
    if (!row) continue;
    // Compared by key text, key columns included: the upsert would find this very row.
    auto stored = current.find(key);
    write_row(write, table, std::move(*row),
              stored == current.end() ? std::nullopt : std::optional<std::vector<sqlite::Value>>(stored->second), stats);
    seen.insert(std::move(key));
  }
  return seen;
}

// Deletes the table's store rows whose key text is not in `seen`, but with `known_only` those
// only that the document's history once held (a row it never knew stays: its history was lost
// here, and a peer that has it will bring it); returns SQLite's count.
uint64_t delete_unseen(store::Store& store, const crdt::Document& doc, crdt::ObjId table_map, const SyncedTable& table,
                       const std::unordered_set<std::string>& seen, bool known_only, store::RowWrite& write) {
  std::vector<int64_t> gone;
  store::read_row_keys(store, table.table, table.keys, [&](int64_t rowid, store::RowValues keys) {
    const std::string key = key_text_of(table, keys);
    if (!seen.contains(key) && (!known_only || doc.ever_held(table_map, key))) gone.push_back(rowid);
  });
  uint64_t deleted = 0;
  for (int64_t rowid : gone) deleted += static_cast<uint64_t>(write.delete_row(table.table, rowid));
  return deleted;
}

// The rows named `keys` of one table map: each complete one upserted when the store's row
// differs, and the store's rows of the names the document has no complete row for deleted.
void import_keys(const crdt::Document& doc, crdt::ObjId table_map, size_t t, const std::vector<std::string>& columns,
                 const std::set<std::string>& keys, const LocalWrites* local, store::Store& store,
                 store::RowWrite& write, ImportStats& stats) {
  const SyncedTable& table = SYNCED_TABLES[t];
  std::set<std::string> absent;  // names to delete from the store
  write.set_logging(false);
  for (const std::string& key : keys) {
    if (const LocalWrites::Row* row = local ? local->find(t, key) : nullptr) {
      if (!merge_local(doc, table_map, table, columns, key, *row, store, write, stats)) absent.insert(key);
      continue;
    }
    auto row = doc_row(doc, table_map, key, table, columns);
    if (!row) {
      absent.insert(key);
      continue;
    }
    const std::vector<sqlite::Value> key_sql = row->key_values(table);
    write_row(write, table, std::move(*row), stored_row(store, table, columns, key_sql), stats);
    // A row filed under another name than its own key values: the store's row of those values
    // survives only where the document has that name too.
    std::string own = key_text_of(table, key_sql);
    if (own != key && !doc_row(doc, table_map, own, table, columns) && !(local && local->find(t, own)))
      absent.insert(std::move(own));
  }
  write.set_logging(true);
  for (const std::string& key : absent)
    for (int64_t rowid : rows_named(store, table, key))
      stats.deleted += static_cast<uint64_t>(write.delete_row(table.table, rowid));
}

// The import: `exported` is the export the exchange began with (none for a plain import), and
// with `forget` the entries it settled leave the log (the peer has saved them).
ImportStats run_import(const crdt::Document& doc, store::Store& store, const Scope& scope, const Exported* exported,
                       bool forget, TextEmbedder& embedder) {
  const size_t patterns = *table_index("patterns"), episodes = *table_index("episodes");
  const bool reindex = scope.reaches(patterns) || scope.reaches(episodes);
  const PriorTriggers prior = reindex ? prior_triggers(store) : PriorTriggers{};
  std::vector<std::vector<std::string>> columns;
  for (const SyncedTable& table : SYNCED_TABLES) columns.push_back(synced_columns(store, table));

  // The model's work is done before the write lock is taken, so that other writers are not
  // kept waiting through it. A text missed here (another process wrote meanwhile) is embedded
  // inside the write.
  const EmbeddedTexts ready = reindex ? embed_texts(texts_to_embed(doc, store), embedder) : EmbeddedTexts{};

  ImportStats stats;
  store::RowWrite write(store);
  const int64_t before = write.last_pending();
  std::optional<LocalWrites> local;
  if (exported) local = local_writes(write, *exported);
  for (size_t t = 0; t < SYNCED_TABLES.size(); ++t) {
    if (!scope.reaches(t)) continue;
    const SyncedTable& table = SYNCED_TABLES[t];
    // A document without this table's map says nothing about its rows (a damaged or foreign
    // document); reading that as "no rows" would empty the table here, and the next export
    // would carry the deletions to every paired device.
    auto table_map = doc.get(crdt::kRoot, table.table);
    if (!table_map || !table_map->is_map()) continue;
    if (scope.whole[t]) {
      static const std::map<std::string, LocalWrites::Row> kNone;
      const auto& written_here = local ? local->rows[t] : kNone;
      const auto current = store_rows(store, table, columns[t]);
      write.set_logging(false);
      auto seen = upsert_rows(doc, *table_map->map, table, columns[t], current, write, stats, written_here);
      for (const auto& [key, row] : written_here)
        if (merge_local(doc, *table_map->map, table, columns[t], key, row, store, write, stats)) seen.insert(key);
      write.set_logging(true);
      // After an exchange, a row the document never knew is not deleted: the document may have
      // lost its history (made again from a damaged file).
      stats.deleted += delete_unseen(store, doc, *table_map->map, table, seen, exported != nullptr, write);
    } else {
      import_keys(doc, *table_map->map, t, columns[t], scope.keys[t], local ? &*local : nullptr, store, write, stats);
    }
  }
  stats.orphans_fixed = write.repair_foreign_keys();
  if (reindex) stats.reindexed = reindex_vectors(store, prior, embedder, ready);

  // What the deletions, their cascades and the repairs logged: forgotten where the store's row
  // and the document agree (both without the row, or the same values), kept for the next export
  // where they differ.
  std::vector<int64_t> forgotten;
  if (exported && forget) forgotten = exported->settled;
  {
    std::map<std::pair<size_t, std::string>, std::vector<int64_t>> named;
    std::map<std::pair<size_t, std::string>, std::vector<sqlite::Value>> keys_of;
    for (auto& row : write.pending_after(before)) {
      auto t = table_index(row.table);
      if (!t || row.key.size() != SYNCED_TABLES[*t].keys.size()) continue;
      std::pair<size_t, std::string> name{*t, key_text_of(SYNCED_TABLES[*t], row.key)};
      named[name].push_back(row.seq);
      keys_of.try_emplace(name, std::move(row.key));
    }
    for (const auto& [name, seqs] : named) {
      const SyncedTable& table = SYNCED_TABLES[name.first];
      auto table_map = doc.get(crdt::kRoot, table.table);
      if (!table_map || !table_map->is_map()) continue;
      auto row = doc_row(doc, *table_map->map, name.second, table, columns[name.first]);
      auto stored = stored_row(store, table, columns[name.first], keys_of.at(name));
      const bool same = row ? stored && row->given.size() == columns[name.first].size() && row->held_by(*stored) : !stored;
      if (same) forgotten.insert(forgotten.end(), seqs.begin(), seqs.end());
    }
  }
  write.clear_pending(forgotten);
  write.set_mark(heads_text(doc), doc.max_op());
  write.commit();
  return stats;
}

}  // namespace

ImportStats import_replica(const Replica& replica, store::Store& store, TextEmbedder& embedder) {
  Scope scope;
  scope.whole.fill(true);
  return run_import(replica.doc, store, scope, nullptr, false, embedder);
}

ImportStats import_exchanged(const Replica& replica, store::Store& store, const Exported& exported, bool forget,
                             TextEmbedder& embedder) {
  const crdt::Document& doc = replica.doc;
  // Nothing came and nothing went: the store matches the document as its mark says.
  if (exported.matched && exported.logged == 0 && doc.version() == exported.opened_version) return {};
  Scope scope;
  // A store that held the document as opened takes the rows the ops since then name; any other
  // (one behind the saved document after a crash, one whose document was made again) every row.
  if (exported.matched) scope = scope_since(doc, exported.opened);
  else scope.whole.fill(true);
  return run_import(doc, store, scope, &exported, forget, embedder);
}

}  // namespace qb::core::replica
