#include "core/replica/export.hpp"

#include <cstring>
#include <map>
#include <set>

#include "core/replica/doc_rows.hpp"
#include "core/replica/seen_values.hpp"
#include "core/store/replica_rows.hpp"

namespace qb::core::replica {

namespace {

// What one row's entries of the log say: the columns written (none: the whole row), and the
// entries themselves.
struct RowNews {
  std::vector<sqlite::Value> key;
  std::optional<std::set<std::string>> columns;  // none: every column
  std::vector<int64_t> seqs;
};

// The store's news of one row into the document: see export_news. False when the row is kept for
// a later exchange.
bool put_row_news(crdt::Document& doc, crdt::ObjId table_map, const SyncedTable& table,
                  const std::vector<std::string>& columns, const std::string& key, crdt::Document::Position began,
                  const std::optional<std::vector<sqlite::Value>>& stored, const std::optional<std::set<std::string>>& written,
                  bool lost) {
  const auto opened = doc_row(doc, table_map, key, table, columns, began);
  const auto now = doc.get(table_map, key);
  const bool present = now && now->is_map();
  if (!stored) {
    // Deleted here: gone from the document too, unless the document this exchange began with had
    // deleted it already (a row there now came back since, from a peer that saw the deletion).
    // While the document lacks history this device had seen, a row it never held may be one of
    // that history, which a peer still brings: the deletion waits for it.
    if (!present) return !lost || doc.ever_held(table_map, key);
    if (opened || !doc.ever_held(table_map, key, began)) doc.remove(table_map, key);
    return true;
  }
  std::vector<size_t> news;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (written && !written->contains(columns[c])) continue;
    const sqlite::Value* was = opened ? opened->value_at(c) : nullptr;
    if (!was || !same_value(*was, (*stored)[c])) news.push_back(c);
  }
  if (news.empty()) return true;
  if (!present) {
    // The opened document had the row: the peer has deleted it since, and an edit does not bring
    // it back. A row it never had is this device's own (an insert), or one whose history was lost
    // here: written whole when the write was an insert, else left until a peer that knows it.
    if (opened) return true;
    if (written) return doc.ever_held(table_map, key);
    news.clear();
    for (size_t c = 0; c < columns.size(); ++c) news.push_back(c);
  }
  const crdt::ObjId row_map = crdt::map_at(doc, table_map, key);
  for (size_t c : news) {
    crdt::Scalar value = to_document_value((*stored)[c]);
    auto current = doc.get(row_map, columns[c]);
    if (current && !current->is_map() && scalars_equal(current->scalar, value)) continue;
    doc.put(row_map, columns[c], std::move(value));
  }
  return true;
}

}  // namespace

std::string heads_text(const crdt::Document& doc) {
  std::string out;
  for (const crdt::Hash& h : doc.heads()) out.append(reinterpret_cast<const char*>(h.data()), h.size());
  return out;
}

bool holds_heads(const crdt::Document& doc, std::string_view heads) {
  crdt::Hash h{};
  if (heads.size() % h.size() != 0) return false;
  for (size_t at = 0; at < heads.size(); at += h.size()) {
    std::memcpy(h.data(), heads.data() + at, h.size());
    if (!doc.change_index(h)) return false;
  }
  return true;
}

Exported begin_export(const Replica& replica, store::Store& store) {
  Exported exported;
  const std::optional<std::string> mark = store::replica_mark(store);
  if (!mark) store::start_change_log(store);
  exported.whole = !mark || mark->empty();
  exported.matched = !exported.whole && *mark == heads_text(replica.doc);
  exported.opened_version = replica.doc.version();
  exported.opened = replica.doc.position();
  exported.clock = store::replica_clock(store);
  if (auto lost = store::lost_history(store)) {
    // Once the document holds those heads again, it holds all the store had seen.
    if (holds_heads(replica.doc, lost->heads)) store::forget_lost_history(store);
    else exported.lost = std::move(*lost);
  }
  return exported;
}

bool export_news(Replica& replica, store::Store& store, Exported& exported) {
  crdt::Document& doc = replica.doc;
  doc.commit();
  const uint64_t before = doc.version();
  // Read before the rows: a write logged later stays in the log for the next export.
  auto [logged, last] = store::pending_rows(store);
  exported.logged = last;
  exported.done = true;
  // This device's writes came after everything it saw, in a history it may no longer hold.
  doc.raise_clock(exported.clock);
  const bool lost = exported.lost && !holds_heads(doc, exported.lost->heads);
  if (lost) {
    // Before the news: a value of the news is put over whatever this leaves.
    LoggedRows news;
    for (const auto& entry : logged) {
      auto t = table_index(entry.table);
      if (!t || entry.key.size() != SYNCED_TABLES[*t].keys.size()) continue;
      auto at = news.try_emplace({*t, key_text_of(SYNCED_TABLES[*t], entry.key)}, std::set<std::string>{}).first;
      if (!entry.columns) at->second.reset();
      else if (at->second) at->second->insert(entry.columns->begin(), entry.columns->end());
    }
    put_back_seen(replica, store, seen_changes(exported.lost->changes), news);
  }
  for (const SyncedTable& table : SYNCED_TABLES) {
    const std::vector<std::string> columns = synced_columns(store, table);
    // Each row once, its entries together; an entry carried by heads the document holds needs
    // nothing more.
    std::map<std::string, RowNews> rows;
    for (auto& entry : logged) {
      if (entry.table != table.table || entry.key.size() != table.keys.size()) continue;
      if (!exported.whole && entry.carried && holds_heads(doc, *entry.carried)) {
        exported.settled.push_back(entry.seq);
        continue;
      }
      RowNews& row = rows[key_text_of(table, entry.key)];
      if (row.seqs.empty()) {
        row.key = entry.key;
        row.columns.emplace();
      }
      row.seqs.push_back(entry.seq);
      if (!entry.columns) row.columns.reset();
      else if (row.columns) row.columns->insert(entry.columns->begin(), entry.columns->end());
    }
    const crdt::ObjId table_map = crdt::map_at(doc, crdt::kRoot, table.table);
    if (exported.whole) {
      // Every row is news, whole; the log's rows that the store no longer has are deletions.
      std::vector<crdt::Scalar> values(columns.size());
      store::read_rows(store, table.table, columns, [&](store::RowValues row) {
        for (size_t i = 0; i < columns.size(); ++i) values[i] = to_document_value(row[i]);
        const std::string key = row_key(table.keys, columns, values);
        put_row_news(doc, table_map, table, columns, key, exported.opened,
                     std::vector<sqlite::Value>(row.begin(), row.end()), std::nullopt, lost);
        if (auto it = rows.find(key); it != rows.end()) {
          exported.settled.insert(exported.settled.end(), it->second.seqs.begin(), it->second.seqs.end());
          rows.erase(it);
        }
      });
    }
    for (auto& [key, row] : rows) {
      const auto stored = stored_row(store, table, columns, row.key);
      const bool put = put_row_news(doc, table_map, table, columns, key, exported.opened, stored,
                                    exported.whole ? std::nullopt : row.columns, lost);
      auto& into = put ? exported.settled : exported.kept;
      into.insert(into.end(), row.seqs.begin(), row.seqs.end());
    }
  }
  doc.commit();
  return doc.version() != before;
}

Exported export_replica(Replica& replica, store::Store& store) {
  Exported exported = begin_export(replica, store);
  export_news(replica, store, exported);
  return exported;
}

}  // namespace qb::core::replica
