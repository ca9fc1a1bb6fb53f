// The task store as the replica reads and writes it: whole rows of a table by column list,
// upserts and deletions by key inside one transaction, the repair of foreign keys that
// concurrent edits on two devices broke, and the vector tables of patterns and episodes.
// Table and column names come from the replica's fixed table list and from this database's
// own schema, never from a peer; every value is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/store/store.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::core::store {

// The values of one row, in the order of the columns asked for.
using RowValues = std::span<const sqlite::Value>;

// The names of `table`'s columns in declaration order (columns added later come last); empty
// for a table that does not exist.
std::vector<std::string> table_columns(Store& store, std::string_view table);

// Calls `row` with the values of `columns` of every row of `table`, in the order SQLite
// returns them. Each value is read as its storage class holds it.
void read_rows(Store& store, std::string_view table, std::span<const std::string> columns,
               const std::function<void(RowValues)>& row);

// Calls `row` with the rowid and the values of the `keys` columns of every row of `table`.
void read_row_keys(Store& store, std::string_view table, std::span<const std::string_view> keys,
                   const std::function<void(int64_t rowid, RowValues keys)>& row);

// One write of replica rows: a write transaction ("BEGIN IMMEDIATE", which waits for another
// writer up to the busy time-out; a savepoint inside an open transaction) whose foreign keys are
// checked only at the commit. Destroyed without a successful commit it
// rolls back and the store is as before. Prepared statements are kept for the whole write.
class RowWrite {
 public:
  explicit RowWrite(Store& store);
  RowWrite(const RowWrite&) = delete;
  RowWrite& operator=(const RowWrite&) = delete;

  // Inserts the row; when a row with the same `keys` exists, sets its given non-key columns
  // instead (nothing when all given columns are keys). Columns not given keep their value in
  // an existing row and take their default in a new one. Fails on any constraint but a
  // foreign key (NOT NULL, CHECK, UNIQUE on other columns).
  void upsert(std::string_view table, std::span<const std::string> columns, RowValues values,
              std::span<const std::string_view> keys);
  // Deletes the row; returns SQLite's change count (rows removed by ON DELETE CASCADE are not in it).
  int64_t delete_row(std::string_view table, int64_t rowid);
  // Until the foreign-key check of the whole database reports nothing: sets a violating column
  // to NULL where its key says ON DELETE SET NULL, and deletes the violating row otherwise.
  // Returns the number of rows so repaired.
  uint64_t repair_foreign_keys();
  // Commits; fails (and rolls back when destroyed) when a foreign key is still broken.
  void commit();

 private:
  sqlite::Stmt& upsert_statement(std::string_view table, std::span<const std::string> columns,
                                 std::span<const std::string_view> keys);

  Store& store_;
  sqlite::Transaction transaction_;
  std::unordered_map<std::string, sqlite::Stmt> statements_;
};

// ---- vector tables ----

// pattern_vec, whose rowid is a pattern's seq, and episode_vec, whose rowid is an episode's id.
enum class VectorTable { patterns, episodes };

// The rowids that have a vector.
std::unordered_set<int64_t> vector_rowids(Store& store, VectorTable table);

struct PatternTrigger {
  int64_t seq = 0;
  std::string id;
  std::string trigger;
};
// Every pattern's seq, id and trigger, in the order SQLite returns them.
std::vector<PatternTrigger> pattern_triggers(Store& store);

struct EpisodeText {
  int64_t id = 0;
  std::string text;  // what its vector is made of: embed_text, or summary when that is empty
};
// Every episode's id and embedded text, in the order SQLite returns them.
std::vector<EpisodeText> episode_texts(Store& store);

// Removes the vector of `rowid`; nothing when it has none.
void delete_vector(Store& store, VectorTable table, int64_t rowid);
// Stores `vector` (384 floats) under `rowid`, which must have none.
void insert_vector(Store& store, VectorTable table, int64_t rowid, std::span<const float> vector);

}  // namespace qb::core::store
