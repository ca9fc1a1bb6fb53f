// Upkeep's marks of episodes (episode_meta) and the record of each time one was handed out
// (episode_uses).
#include "memory/ledger/ledger.hpp"
#include "platform/time.hpp"

namespace qb::memory::ledger {

using sqlite::Stmt;
using sqlite::Value;

// A NULL column leaves that field of the mark at its default, and an episode without a row is
// absent from the map.
std::map<std::string, EpisodeMeta, std::less<>> read_episode_meta(Ledger& ledger) {
  std::map<std::string, EpisodeMeta, std::less<>> out;
  sqlite::for_each_row(ledger.db(), "SELECT uuid, dup_of, stale, topic FROM episode_meta", {}, [&](const Stmt& row) {
    EpisodeMeta meta;
    if (!row.is_null(1)) meta.dup_of = row.text(1);
    if (!row.is_null(2)) meta.stale = row.text(2);
    if (!row.is_null(3)) meta.topic = row.text(3);
    out[row.text(0)] = std::move(meta);
  });
  return out;
}

// Replaces the whole row rather than merging: to change one mark, pass the others along with their
// present values.
void put_episode_meta(Ledger& ledger, std::string_view uuid, const EpisodeMeta& meta) {
  ledger.db().execute(
      "INSERT OR REPLACE INTO episode_meta (uuid, dup_of, stale, topic) VALUES (?1, ?2, ?3, ?4)",
      {std::string(uuid), Value(meta.dup_of), Value(meta.stale), Value(meta.topic)});
}

// The given rows become the entire table, so an empty list clears every mark.
void write_episode_meta(Ledger& ledger, const std::vector<std::pair<std::string, EpisodeMeta>>& rows) {
  sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
  ledger.db().execute("DELETE FROM episode_meta", {});
  Stmt insert(ledger.db(), "INSERT INTO episode_meta (uuid, dup_of, stale, topic) VALUES (?1, ?2, ?3, ?4)");
  for (const auto& [uuid, meta] : rows) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert.reset();
    insert.bind_all({uuid, Value(meta.dup_of), Value(meta.stale), Value(meta.topic)});
    while (insert.step()) {
    }
  }
  // Until this commit, other connections keep reading the old marks, never the emptied table.
  tx.commit();
}

void record_episode_use(Ledger& ledger, const std::vector<std::string>& uuids, std::string_view via) {
  // Read once, so all uuids of one call share the same time.
  std::string at = rfc3339_z(now());
  for (const auto& uuid : uuids)
    ledger.db().execute("INSERT INTO episode_uses (uuid, via, at) VALUES (?1, ?2, ?3)", {uuid, std::string(via), at});
}

// Episodes never handed out are missing here, not listed with zero; three use rows for one uuid
// give a count of 3.
std::vector<std::pair<std::string, int64_t>> episode_use_counts(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(), "SELECT uuid, COUNT(*) FROM episode_uses GROUP BY uuid", {},
                            [](const Stmt& row) { return std::pair(row.text(0), row.int64(1)); });
}

// The JSON is handed back unparsed, in no promised order.
std::vector<std::pair<std::string, std::string>> episode_rows_with_origin(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(), "SELECT json, origin FROM episodes", {},
                            [](const Stmt& row) { return std::pair(row.text(0), row.text(1)); });
}

}  // namespace qb::memory::ledger
