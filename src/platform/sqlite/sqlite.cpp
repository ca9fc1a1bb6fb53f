#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/sqlite/vfs.hpp"
#include "platform/sqlite/write_queue.hpp"

namespace qb::sqlite {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// `e` for a failure `rc` on `db`, naming the database file when the file refused a write (read
// only, or the disk full): SQLite's own message names none.
Error naming_the_file(sqlite3* db, int rc, Error e) {
  const int primary = rc & 0xff;
  if (!db || (primary != SQLITE_READONLY && primary != SQLITE_FULL)) return e;
  const char* file = sqlite3_db_filename(db, "main");
  if (file && *file) e.context(fmt::format("writing {}", file));
  return e;
}

}  // namespace

Value::Value(Time t) : v_(store_time_text(t)) {}

Error sqlite_error(sqlite3* db, int rc) {
  // The connection's message is more precise ("UNIQUE constraint failed: tasks.id") but only
  // describes the most recent failure on it.
  const bool own = db && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff);
  return naming_the_file(db, rc, Error(own ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

Error conversion_error(int column, std::string_view kind, const Error& reason) {
  Error out(reason);
  out.context(fmt::format("conversion error from type {} at column {}", kind, column));
  return out;
}

// ---- Stmt ----

Stmt::Stmt(Db& db, std::string_view sql) : db_(&db) {
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db.handle(), rc);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw e;
  }
  if (!stmt_) throw Error("empty SQL statement");
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Stmt& Stmt::bind_all(const std::vector<Value>& values) {
  int wanted = parameter_count();
  if (static_cast<size_t>(wanted) != values.size())
    fail("wrong number of parameters: the statement takes {}, {} given", wanted, values.size());
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

Stmt& Stmt::bind(int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (v.empty()) {
          return sqlite3_bind_zeroblob(stmt_, index, 0);  // an empty blob, not NULL (data() may be null)
        } else {
          return sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value.get());
  if (rc != SQLITE_OK) throw sqlite_error(db_->handle(), rc);
  return *this;
}

bool Stmt::step() {
  // A write outside a transaction holds the write lock while it runs, so it waits in line too.
  struct Turn {
    Db* db = nullptr;
    ~Turn() {
      if (db) db->end_write_turn();
    }
  } turn;
  if (db_->write_queue_ && !db_->write_queue_->holding() && !db_->in_transaction() && !sqlite3_stmt_readonly(stmt_) &&
      !sqlite3_stmt_busy(stmt_)) {
    db_->take_write_turn();
    turn.db = db_;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(db_->handle(), rc);
  sqlite3_reset(stmt_);
  throw e;
}

void Stmt::reset() { sqlite3_reset(stmt_); }

void Stmt::check_type(int column, int wanted) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == wanted) return;
  const char* name = sqlite3_column_name(stmt_, column);
  fail("invalid column type {} at column {} ({}), expected {}", type_name(type), column,
       name ? name : "?", type_name(wanted));
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Stmt::is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

std::string Stmt::text(int column) const { return std::string(text_view(column)); }

std::string_view Stmt::text_view(int column) const {
  check_type(column, SQLITE_TEXT);
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Stmt::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int64_t Stmt::int64(int column) const {
  check_type(column, SQLITE_INTEGER);
  return sqlite3_column_int64(stmt_, column);
}

std::optional<int64_t> Stmt::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

double Stmt::real(int column) const {
  // An integer stored in a REAL column comes back as an integer; it reads as its value.
  if (sqlite3_column_type(stmt_, column) == SQLITE_INTEGER)
    return static_cast<double>(sqlite3_column_int64(stmt_, column));
  check_type(column, SQLITE_FLOAT);
  return sqlite3_column_double(stmt_, column);
}

Blob Stmt::blob(int column) const {
  std::span<const unsigned char> b = blob_view(column);
  return Blob(b.begin(), b.end());
}

std::span<const unsigned char> Stmt::blob_view(int column) const {
  check_type(column, SQLITE_BLOB);
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return {p, static_cast<size_t>(n)};
}

Value Stmt::value(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, column)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt_, column));
    case SQLITE_TEXT: return Value(std::string(text_view(column)));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
      return Value(Blob(p, p + sqlite3_column_bytes(stmt_, column)));
    }
    default: return Value();
  }
}

Time Stmt::time(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_INTEGER) return from_unix_seconds(sqlite3_column_int64(stmt_, column));
  const std::string_view t = text_view(column);
  // parse_time also takes a text of digits as epoch seconds; a store column only does that
  // for a real integer value.
  bool digits_only = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-';
  }) && t.find('-', 1) == std::string_view::npos;
  std::optional<Time> parsed = digits_only ? std::nullopt : parse_time(t);
  if (!parsed) throw conversion_error(column, "text", Error(fmt::format("invalid time stamp: {}", t)));
  return *parsed;
}

std::optional<Time> Stmt::opt_time(int column) const {
  if (is_null(column)) return std::nullopt;
  return time(column);
}

int64_t Stmt::one_int64() {
  if (!step()) throw Error("query returned no rows");
  int64_t v = int64(0);
  reset();
  return v;
}

// ---- Db ----

Db::Db(const std::filesystem::path& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, vfs_name());
  if (rc != SQLITE_OK) {
    Error e = db_ ? sqlite_error(db_, rc) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw e;
  }
  sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() {
  prepared_.clear();  // finalized first, so the connection closes at once
  if (db_) sqlite3_close_v2(db_);
}

Db::Db(Db&& other) noexcept
    : prepared_(std::move(other.prepared_)),
      db_(other.db_),
      busy_timeout_(other.busy_timeout_),
      write_queue_(std::move(other.write_queue_)) {
  other.db_ = nullptr;
  for (auto& [sql, prepared] : prepared_) prepared->stmt.db_ = this;
}

void Db::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  busy_timeout_ = timeout;
}

void Db::queue_writes() {
  write_queue_ = std::make_unique<WriteQueue>(write_queue_file(sqlite3_db_filename(db_, "main")));
}

void Db::take_write_turn() {
  if (write_queue_ && !write_queue_->take_turn(busy_timeout_)) throw Error(sqlite3_errstr(SQLITE_BUSY));
}

void Db::end_write_turn() {
  if (write_queue_) write_queue_->end_turn();
}

void Db::switch_to_wal() {
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout_;
  auto pause = std::chrono::milliseconds(1);
  Stmt st(*this, "PRAGMA journal_mode=WAL");
  for (;;) {
    int rc = sqlite3_step(st.stmt_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    Error e = sqlite_error(db_, rc);
    sqlite3_reset(st.stmt_);
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw e;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

void Db::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = naming_the_file(db_, rc, Error(msg ? msg : sqlite3_errstr(rc)));
    sqlite3_free(msg);
    throw e;
  }
}

int64_t Db::execute(std::string_view sql, const std::vector<Value>& values) {
  CachedStmt cached(*this, sql);
  Stmt& stmt = cached.get();
  stmt.bind_all(values);
  if (stmt.step()) throw Error("execute returned rows: use a query for statements that return rows");
  return sqlite3_changes64(db_);
}

void Db::pragma_bool(std::string_view name, bool value) {
  // `name` is always one of the program's own setting names, never outside input.
  exec(fmt::format("PRAGMA {}={}", name, value ? 1 : 0));
}

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Db::write_changed_pages() {
  const int rc = sqlite3_db_cacheflush(db_);
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) throw sqlite_error(db_, rc);
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- CachedStmt ----

namespace {
// Enough for every statement one operation runs; texts beyond it are prepared for each run.
constexpr size_t kMaxPrepared = 64;
}  // namespace

CachedStmt::CachedStmt(Db& db, std::string_view sql) {
  auto it = db.prepared_.find(std::string(sql));
  if (it == db.prepared_.end() && db.prepared_.size() < kMaxPrepared) {
    auto prepared = std::make_unique<Db::Prepared>(Db::Prepared{Stmt(db, sql)});
    it = db.prepared_.emplace(std::string(sql), std::move(prepared)).first;
  }
  if (it != db.prepared_.end() && !it->second->in_use) {
    prepared_ = it->second.get();
    prepared_->in_use = true;
  } else {
    own_.emplace(db, sql);
  }
}

CachedStmt::~CachedStmt() {
  if (!prepared_) return;
  sqlite3_reset(prepared_->stmt.stmt_);
  sqlite3_clear_bindings(prepared_->stmt.stmt_);  // no copy of a large bound text stays behind
  prepared_->in_use = false;
}

// ---- reading rows ----

void for_each_row(Db& db, std::string_view sql, const std::vector<Value>& values,
                  const std::function<void(const Stmt&)>& visit) {
  CachedStmt cached(db, sql);
  Stmt& st = cached.get();
  st.bind_all(values);
  while (st.step()) visit(st);
}

// ---- Transaction ----

// Inside an open transaction a Transaction is a savepoint, so an operation that keeps its own
// writes together can also be one step of a larger change.
Transaction::Transaction(Db& db, TxMode mode) : db_(db), nested_(db.in_transaction()) {
  if (nested_) {
    db_.exec("SAVEPOINT qb_nested");
    return;
  }
  if (mode == TxMode::read) {
    db_.exec("BEGIN DEFERRED");
    return;
  }
  db_.take_write_turn();
  try {
    db_.exec("BEGIN IMMEDIATE");
  } catch (...) {
    db_.end_write_turn();
    throw;
  }
  turn_ = true;
}

Transaction::~Transaction() {
  if (!done_ && db_.in_transaction()) {
    try {
      if (nested_) {
        db_.exec("ROLLBACK TO qb_nested");
        db_.exec("RELEASE qb_nested");
      } else {
        db_.exec("ROLLBACK");
      }
    } catch (...) {
      // The error that ended the transaction is the one worth reporting.
    }
  }
  if (turn_) db_.end_write_turn();  // the turn ends with the transaction, however it ends
}

void Transaction::commit() {
  db_.exec(nested_ ? "RELEASE qb_nested" : "COMMIT");
  done_ = true;
  if (turn_) db_.end_write_turn();
  turn_ = false;
}

DirectWrites::DirectWrites(Db& db) : db_(db) {
  synchronous_ = query_one(db_, "PRAGMA synchronous", {}, first_int64);
  // Leaving WAL mode needs the file to itself: with another connection on it, the log stays,
  // at once rather than after the busy time-out.
  const std::chrono::milliseconds timeout = db_.busy_timeout_;
  db_.set_busy_timeout(std::chrono::milliseconds(0));
  try {
    active_ = query_one(db_, "PRAGMA journal_mode=DELETE", {}, first_text) == "delete";
  } catch (const Error&) {
    active_ = false;  // busy: writes go through the log as always
  }
  db_.set_busy_timeout(timeout);
  // A journal-mode commit is its journal's deletion; EXTRA syncs the folder after it, so a
  // commit that returned survives a power cut as a synced log commit does.
  if (active_) db_.exec("PRAGMA synchronous=EXTRA");
}

DirectWrites::~DirectWrites() {
  if (!active_) return;
  try {
    db_.exec(fmt::format("PRAGMA synchronous={}", synchronous_));
    db_.switch_to_wal();
  } catch (const Error&) {
    // Busy past the time-out: the next connection to open the file switches it.
  }
}

void create_private_file(const std::filesystem::path& path) {
  // mknod makes a regular file without a descriptor to close afterwards; a umask may have
  // narrowed its mode, which chmod puts right.
  if (::mknod(path.c_str(), S_IFREG | 0600, 0) == 0) ::chmod(path.c_str(), 0600);
}

void checkpoint_for_move(const std::filesystem::path& path) {
  int64_t busy;
  {
    Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    // Its first column is 1 when another connection kept the checkpoint from finishing.
    busy = query_one(db, "PRAGMA wal_checkpoint(TRUNCATE)", {}, first_int64);
  }
  if (busy != 0) throw Error("another process has it open");
}

void checkpoint_without_waiting(Db& db) { query_one(db, "PRAGMA wal_checkpoint(PASSIVE)", {}, first_int64); }

}  // namespace qb::sqlite
