#include "core/store/store.hpp"

#include <sqlite3.h>

#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/vec.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::store {

std::string trim_white(std::string_view text) { return std::string(trim_white_space(text)); }

std::string join_title_description(std::string_view title, std::string_view description) {
  return trim_white(trim_white(title) + "\n" + trim_white(description));
}

namespace {

// Checkpoints and truncates the WAL. It never waits: with another process inside the WAL it
// copies what it can and leaves the rest for a later command.
void fold_wal(sqlite::Db& db) {
  db.set_busy_timeout(std::chrono::milliseconds(0));
  try {
    sqlite::query_one(db, "PRAGMA wal_checkpoint(TRUNCATE)", {}, sqlite::first_int64);
  } catch (const Error&) {
    // busy: the next command tries again
  }
  db.set_busy_timeout(std::chrono::seconds(5));
}

// fold_wal for a WAL larger than kWalFoldBytes.
void fold_large_wal(sqlite::Db& db, const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path.string() + "-wal", ec);
  if (ec || size <= kWalFoldBytes) return;
  fold_wal(db);
}

}  // namespace

Store Store::open(const std::filesystem::path& path) {
  // The folder of a task store is a data folder: made private when new.
  std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) create_data_dir(folder);
  // SQLite reads the file only at the first statement, so a damaged or foreign file ("file is not
  // a database") shows itself in the set-up after the open: every step of it names the file.
  try {
    return open_file(path);
  } catch (Error& e) {
    e.context(fmt::format("opening {}", path.string()));
    throw;
  }
}

Store Store::open_file(const std::filesystem::path& path) {
  sqlite::Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  // The busy timeout comes first: switching a fresh file to WAL needs the file to itself, and
  // another process opening it at the same moment may hold a lock for a few milliseconds.
  db.set_busy_timeout(std::chrono::seconds(5));
  // Writers of the store wait in line for the write lock rather than in SQLite's race of tries.
  try {
    db.queue_writes();
  } catch (const Error&) {
    // No queue file (a folder that refuses a new file): writes wait as SQLite waits.
  }
  db.switch_to_wal();
  // The WAL file stays between commands, emptied by the checkpoint on close: creating and
  // deleting it in every command costs each of them a directory fsync and the set-up of the
  // shared-memory file.
  int persist = 1;
  sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  db.exec("PRAGMA journal_size_limit=0");
  // A commit is durable once its WAL frames are synced, which FULL does at every commit; folding
  // the WAL into the database file is tidying only. Done on every close it cost each short
  // command two more syncs (and the next one a WAL header sync), so closing leaves the WAL as it
  // is, and the first command that finds it past kWalFoldBytes folds it in and empties it: the
  // WAL stays small for the processes that read it whole when they open the file.
  db.exec("PRAGMA synchronous=FULL");
  if (int rc = sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); rc != SQLITE_OK)
    throw Error(sqlite3_errstr(rc));
  fold_large_wal(db, path);
  Store store(std::move(db));
  store.migrate();
  return store;
}

void Store::migrate() {
  db_.pragma_bool("foreign_keys", true);
  auto read_version = [&] { return sqlite::query_one(db_, "PRAGMA user_version", {}, sqlite::first_int64); };
  auto check_newer = [](int64_t version) {
    if (version > kSchemaVersion)
      fail("database schema v{} is newer than this build supports (v{})", version, kSchemaVersion);
  };
  int64_t version = read_version();
  check_newer(version);
  if (version == kSchemaVersion) return;

  // One script and its version bump per transaction, so a failure leaves the file at the last
  // version that applied whole (a new file takes all of them in one). The version is read again
  // under the write lock: another process may have migrated the file meanwhile.
  vec_db();  // the scripts create vec0 tables
  for (;;) {
    sqlite::Transaction tx(db_, sqlite::TxMode::write);
    version = read_version();
    check_newer(version);
    if (version == kSchemaVersion) return;
    int64_t next = version < 0 ? 1 : version + 1;
    // A new file takes every script in this one transaction, which fails whole as one script
    // does: the pages they share are written to the WAL once, not once per script.
    const int64_t last = version <= 0 ? kSchemaVersion : next;
    for (int64_t v = next; v <= last; ++v) migrate_to(db_, v);
    db_.exec(fmt::format("PRAGMA user_version = {}", last));
    tx.commit();
    // A migration writes most of a new file's pages: folded in at once, so that the commands
    // after it do not read them back out of the WAL at every open.
    if (last == kSchemaVersion) {
      fold_wal(db_);
      return;
    }
  }
}

sqlite::Db& Store::vec_db() {
  if (!vec_enabled_) {
    sqlite::enable_vec(db_);
    vec_enabled_ = true;
  }
  return db_;
}

int64_t Store::execute(std::string_view sql, const std::vector<sqlite::Value>& values) {
  return db_.execute(sql, values);
}

bool Store::exists(Table table, std::string_view id) {
  return sqlite::query_one(db_, fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE id = ?1)", word(table)), {id},
                           sqlite::first_int64) != 0;
}

}  // namespace qb::core::store
