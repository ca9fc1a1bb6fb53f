// The task store as the replica reads and writes it: whole rows of a table by column list,
// upserts and deletions by key inside one transaction, the repair of foreign keys that
// concurrent edits on two devices broke, and the vector tables of patterns and episodes.
// Table and column names come from the replica's fixed table list and from this database's
// own schema, never from a peer; every value is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Calls `row` with the values of `columns` of the rows of `table` whose `keys` columns hold
// `key_values` (compared with IS, so a NULL key finds a NULL): none or one for a key of the table.
void read_rows_with_key(Store& store, std::string_view table, std::span<const std::string> columns,
                        std::span<const std::string_view> keys, RowValues key_values,
                        const std::function<void(int64_t rowid, RowValues)>& row);

// ---- the change log of the synced tables ----
// Once an import has recorded the replica's heads (the mark), every write of a synced table
// names its row's key in the log: the rows a later export must read again. The log and the
// mark are written by triggers and by RowWrite only.

// One logged write: the table and the values of its key columns (k2 NULL for one-column keys),
// the columns it changed (none: the whole row, as for an insert or a deletion), and the replica's
// heads once an exchange has put it there.
struct PendingRow {
  int64_t seq = 0;
  std::string table;
  std::vector<sqlite::Value> key;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> carried;
};

// The columns of `table` whose writes the log names one by one (the synced columns the triggers
// know); empty for a table that is not synced.
std::span<const std::string_view> logged_columns(std::string_view table);

// The heads the mark holds (32-byte hashes one after another), or nothing without a mark.
std::optional<std::string> replica_mark(Store& store);
// Starts the log before the first import when it has not started: a mark naming no heads, which
// no document matches. The writes made from then on are logged.
void start_change_log(Store& store);
// The logged writes with sequence numbers up to the last one now, in order, and that last one
// (0 for an empty log).
std::pair<std::vector<PendingRow>, int64_t> pending_rows(Store& store);
// After news went into the replica: records `heads` (the replica's, 32-byte hashes one after
// another) as what carries the entries `seqs`, and raises the clock to `max_op` (one transaction).
void note_carried(Store& store, std::span<const int64_t> seqs, std::string_view heads, uint64_t max_op);
// The replica's clock as the store knows it: the greatest op counter of the changes it took in
// (at its imports) or sent out (its news); 0 before the first.
uint64_t replica_clock(Store& store);

// A history this device no longer holds: when the replica was made again, the heads the mark
// named (`heads`) and every change of the history they end (`changes`), each as 32-byte hashes
// one after another.
struct LostHistory {
  std::string heads;
  std::string changes;
};
// The history kept by keep_lost_history, until forget_lost_history.
std::optional<LostHistory> lost_history(Store& store);
// Keeps `lost`, together with one kept already (the replica was made again before its document
// held those heads again): both lists of heads and of changes in one. Nothing without a mark.
void keep_lost_history(Store& store, const LostHistory& lost);
void forget_lost_history(Store& store);
// Forgets the entries `seqs` (one transaction): the peer has saved what they named.
void forget_pending(Store& store, std::span<const int64_t> seqs);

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

  // Whether the rows written from here on are logged (they are by default). The import writes
  // the document's own rows unlogged: the document holds them already.
  void set_logging(bool on);
  // The sequence number of the last logged write (0 for none).
  int64_t last_pending();
  // The logged writes after `seq`, in order.
  std::vector<PendingRow> pending_after(int64_t seq);
  // Forgets the logged writes `seqs`.
  void clear_pending(std::span<const int64_t> seqs);
  // Records the document's heads as the mark (the log starts then when there was none), and
  // raises the clock to its greatest op counter `max_op`.
  void set_mark(std::string_view heads, uint64_t max_op);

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
