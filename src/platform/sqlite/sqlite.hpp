// A thin layer over the SQLite C interface for the program's databases: a connection, prepared
// statements with positional binding and typed column reads, row readers that run a query and
// collect what a function makes of each row, and transactions that roll back on any failure.
// SQLite's own failures become qb::Error with SQLite's message.
//
// One rule for database files: no code opens a database file (nor its -wal or -shm) outside
// SQLite while a connection to it may be open in the process. SQLite's locks are the process's
// POSIX locks, and closing any descriptor of a file drops every such lock the process holds on
// it: the connection then looks closed to other processes, the last of which deletes the log
// and the shared memory under it, and writes are lost. A check of a file's kind, owner or
// identity goes through the open connection (vfs.hpp: database_file_identity); a file is made
// before its first connection with create_private_file, which opens nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/enum_words.hpp"
#include "platform/time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qb::sqlite {

using Blob = std::vector<unsigned char>;

// One value bound to a statement parameter: NULL, integer, real, text, blob or a store
// time stamp (bound as its store text).
class Value {
 public:
  Value() = default;
  Value(std::nullopt_t) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) = delete;  // would wrap silently
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  Value(Time t);
  // An enumeration is stored as its word.
  template <WordEnum E>
  Value(E v) : v_(std::string(word(v))) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  using Variant = std::variant<std::monostate, int64_t, double, std::string, Blob>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// An Error carrying SQLite's message for `rc` on `db` (the extended message when there is one),
// under "writing {file}" when the database file refused a write (read-only, or the disk full).
Error sqlite_error(sqlite3* db, int rc);

// A row value that could not be turned into its field: the column index and kind, with the
// reason (for example "invalid TaskStatus: Todo") as its cause.
Error conversion_error(int column, std::string_view kind, const Error& reason);

class Db;
class WriteQueue;

// A prepared statement. Parameters are bound by position (?1 is index 1); columns are read
// by zero-based index with a strict type check (NULL in a required column is an error).
class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;

  int parameter_count() const;
  // Binds `values` to ?1, ?2, ...; fails when their number differs from the parameter count.
  Stmt& bind_all(const std::vector<Value>& values);
  Stmt& bind(int index, const Value& value);

  // Advances to the next row: true when there is one, false when the statement is done.
  bool step();
  // Resets for another run; bindings stay.
  void reset();

  bool is_null(int column) const;
  // Whether the column holds a text (what text_view reads without failing).
  bool is_text(int column) const;
  std::string text(int column) const;
  // The text without a copy; valid until the next step, reset or column read of this column.
  std::string_view text_view(int column) const;
  std::optional<std::string> opt_text(int column) const;
  int64_t int64(int column) const;
  std::optional<int64_t> opt_int64(int column) const;
  double real(int column) const;
  Blob blob(int column) const;
  // The blob without a copy; valid until the next step, reset or column read of this column.
  std::span<const unsigned char> blob_view(int column) const;
  // The column as whatever SQLite holds there (its storage class decides the kind: NULL,
  // integer, real, text with its bytes as stored, blob); never fails.
  Value value(int column) const;
  // A store time stamp: a text as parse_time reads it (a text of digits alone is refused),
  // or an integer as seconds since 1970.
  Time time(int column) const;
  std::optional<Time> opt_time(int column) const;

  // Runs a query that yields exactly one row and returns that row's first column as integer.
  int64_t one_int64();

 private:
  friend class Db;  // switch_to_wal steps with SQLite's own result codes
  friend class CachedStmt;
  void check_type(int column, int wanted) const;
  Db* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection. Dropping it closes the connection.
class Db {
 public:
  // Opens `path` with `flags` (SQLITE_OPEN_*); fails with SQLite's error.
  Db(const std::filesystem::path& path, int flags);
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&&) = delete;
  Db(const Db&) = delete;

  sqlite3* handle() const { return db_; }

  // How long a statement waits for a lock another connection holds before it fails with
  // "database is locked" (SQLite's busy time-out; none until set). Also bounds switch_to_wal.
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // Makes this connection's writes wait their turn in the line of the database's writers
  // (write_queue.hpp) before they take the write lock: a write transaction from its start to its
  // end, a write statement outside one while it runs. A write waits as long as the line moves;
  // when one holder keeps its turn past the busy time-out, the write fails with "database is
  // locked". SQLite's own wait still covers writers that do not queue. Fails with the system's
  // error when the queue file cannot be opened.
  void queue_writes();
  // Puts the file in WAL mode. The switch needs the file to itself, and SQLite does not wait
  // for that (it upgrades a read lock, which bypasses the busy time-out), so a busy switch is
  // retried here for as long as the busy time-out; past it fails with "database is locked".
  void switch_to_wal();

  // Runs one or more statements without parameters, discarding any rows.
  void exec(const std::string& sql);
  // Runs one statement with `values`; returns the number of rows it changed. Fails before
  // running when the parameter count differs, and fails when the statement yields a row.
  // The statement stays prepared for the connection's next run of the same text.
  int64_t execute(std::string_view sql, const std::vector<Value>& values = {});
  // Writes a boolean connection setting as "PRAGMA name=1" or "PRAGMA name=0".
  void pragma_bool(std::string_view name, bool value);
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // Hands the pages the open transaction changed so far to the file, as a cache spill would,
  // the transaction staying open (SQLite's cache flush; in rollback-journal mode the journal is
  // synced first and the file's exclusive lock taken). Nothing is committed or made durable by
  // it. A file another connection reads keeps the pages in the cache for the commit.
  void write_changed_pages();
  int64_t last_insert_rowid() const;

 private:
  friend class CachedStmt;
  friend class DirectWrites;  // tries the switch without waiting
  friend class Stmt;
  friend class Transaction;
  // Takes this connection's turn to write (a no-op without a queue); "database is locked" when
  // the busy time-out passes first.
  void take_write_turn();
  void end_write_turn();
  struct Prepared {
    Stmt stmt;
    bool in_use = false;
  };
  // Statements kept prepared by their SQL text, for execute and the row readers: a bulk write
  // runs the same few statements thousands of times, a server the same reads for every request,
  // and preparing one costs more than running it. Finalized before the connection closes.
  std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_timeout_{0};
  std::unique_ptr<WriteQueue> write_queue_;
};

// A statement of the connection's cache for one run, reset and unbound when dropped. When the
// cached one is in use (a row reader running the same text again) or the cache is full, the
// run gets a statement of its own instead.
class CachedStmt {
 public:
  CachedStmt(Db& db, std::string_view sql);
  ~CachedStmt();
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  Stmt& get() { return prepared_ ? prepared_->stmt : *own_; }

 private:
  Db::Prepared* prepared_ = nullptr;
  std::optional<Stmt> own_;
};

// ---- reading rows ----
// Each reader prepares `sql`, binds `values` to ?1, ?2, ... (failing before running when their
// number differs from the statement's parameters) and hands rows to `read` as a const Stmt,
// of which only the column readers can be used. Errors of SQLite and of `read` pass up as
// they are; the statement is reset (kept in the connection's cache, see CachedStmt) or
// finalized either way.

// Calls `visit` on every row, in the order the statement yields them.
void for_each_row(Db& db, std::string_view sql, const std::vector<Value>& values,
                  const std::function<void(const Stmt&)>& visit);

// What `read` makes of each row, in the order the statement yields them.
template <typename Read>
auto query_rows(Db& db, std::string_view sql, const std::vector<Value>& values, Read&& read) {
  std::vector<std::decay_t<std::invoke_result_t<Read&, const Stmt&>>> out;
  CachedStmt cached(db, sql);
  Stmt& st = cached.get();
  st.bind_all(values);
  while (st.step()) out.push_back(read(std::as_const(st)));
  return out;
}

// What `read` makes of the first row, or nothing when there is none; later rows are not read.
template <typename Read>
auto query_optional(Db& db, std::string_view sql, const std::vector<Value>& values, Read&& read)
    -> std::optional<std::decay_t<std::invoke_result_t<Read&, const Stmt&>>> {
  CachedStmt cached(db, sql);
  Stmt& st = cached.get();
  st.bind_all(values);
  if (!st.step()) return std::nullopt;
  return read(std::as_const(st));
}

// What `read` makes of the first row; fails with "query returned no rows" when there is none.
template <typename Read>
auto query_one(Db& db, std::string_view sql, const std::vector<Value>& values, Read&& read) {
  auto row = query_optional(db, sql, values, std::forward<Read>(read));
  if (!row) throw Error("query returned no rows");
  return std::move(*row);
}

// Readers of a row's first column, for the queries that select one value.
inline int64_t first_int64(const Stmt& row) { return row.int64(0); }
inline std::string first_text(const Stmt& row) { return row.text(0); }

// Column `column` of `row` read as the word of an E; another text fails as a conversion error of
// that column with "invalid {E's name}: {text}" as its cause.
template <WordEnum E>
E enum_column(const Stmt& row, int column) {
  const std::string_view text = row.text_view(column);
  try {
    return parse_word<E>(text);
  } catch (const Error& e) {
    throw conversion_error(column, "text", e);
  }
}

// How a transaction takes its locks.
enum class TxMode {
  // "BEGIN DEFERRED": one snapshot for several reads. A write inside it that finds another
  // connection writing fails at once with "database is locked": SQLite does not wait to
  // upgrade a read lock. Never write inside one.
  read,
  // "BEGIN IMMEDIATE": takes the write lock at the start, waiting for another writer up to
  // the busy time-out (on a connection that queues its writes: in line, for as long as the line
  // moves), so the writes inside never meet a lock.
  write,
};

// Begins a transaction in `mode` on construction; commit() sends "COMMIT". Destroyed without a
// commit (or after a failed one) it sends "ROLLBACK" while the connection is still inside the
// transaction and ignores the rollback's own failure. Opened inside another transaction it is a
// savepoint instead (released on commit, rolled back to otherwise), so it can be one step of a
// larger change; the outer transaction's mode holds then.
class Transaction {
 public:
  Transaction(Db& db, TxMode mode);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Db& db_;
  bool nested_;
  bool done_ = false;
  bool turn_ = false;  // holds the connection's turn to write, ended with the transaction
};

// A bulk write of many new pages straight into the database file. Committed through the
// write-ahead log, each page is written twice (into the log, then by the checkpoint into the
// file), and the log left as large is then deleted. While alive, when no other connection has
// the file open, the connection writes through a rollback journal instead, synced as fully as a
// log commit (the journal's folder too, once the journal is deleted at each commit); at its end
// the file is in WAL mode again. With another connection on the file it changes nothing, and
// should the switch back fail, the next open of the file (every one switches to WAL) makes it.
// Made and dropped outside a transaction.
class DirectWrites {
 public:
  explicit DirectWrites(Db& db);
  ~DirectWrites();
  DirectWrites(const DirectWrites&) = delete;
  DirectWrites& operator=(const DirectWrites&) = delete;
  // Whether the connection writes without the log now.
  bool active() const { return active_; }

 private:
  Db& db_;
  bool active_ = false;
  int64_t synchronous_ = 0;  // the connection's setting before, put back at the end
};

// Makes an empty file at `path`, mode 0600 whatever the umask, for a connection to open next, when
// nothing is there; never opens a file (one already there may be held by a connection of this
// process). Its failures are left for the connection's open to report.
void create_private_file(const std::filesystem::path& path);

// Folds the write-ahead log of the database file at `path` into the file itself, so that the
// file alone can be renamed. Fails with SQLite's error, or "another process has it open" when
// another connection keeps part of the log.
void checkpoint_for_move(const std::filesystem::path& path);

// Copies what the write-ahead log holds into the database file as far as no reader keeps it
// (a passive checkpoint), waiting for nobody; what is left stays for a later checkpoint.
void checkpoint_without_waiting(Db& db);

}  // namespace qb::sqlite
