// The SQLite wrapper on real files: the row readers, statements that return no rows, write
// transactions that wait for another writer, savepoints, the switch to WAL while another
// connection holds the file, bulk writes straight into the file, and files made for a first
// connection.
#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/page_cache.hpp"
#include "platform/sqlite/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "testing/database_locks.hpp"
#include "testing/errors.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::sqlite {
namespace {

using namespace std::chrono_literals;
using qb::testing::error_of;
using qb::testing::kNoError;

constexpr int kOpen = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

class SqliteFile : public ::testing::Test {
 protected:
  SqliteFile() {
    db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER);"
             "INSERT INTO t (name, size) VALUES ('a', 1), ('b', NULL), ('c', 3);");
  }
  // Another connection to the same file, waiting up to `busy` for a lock.
  Db second(std::chrono::milliseconds busy) {
    Db db(path_, kOpen);
    db.set_busy_timeout(busy);
    return db;
  }

  qb::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "t.db";
  Db db_{path_, kOpen};
};

struct Row {
  std::string name;
  std::optional<int64_t> size;
  bool operator==(const Row&) const = default;
};
Row row_of(const Stmt& r) { return Row{r.text(0), r.opt_int64(1)}; }

TEST_F(SqliteFile, RowReadersCollectWhatTheReadFunctionMakes) {
  EXPECT_EQ(query_rows(db_, "SELECT name, size FROM t ORDER BY id", {}, row_of),
            (std::vector<Row>{{"a", 1}, {"b", std::nullopt}, {"c", 3}}));
  EXPECT_EQ(query_rows(db_, "SELECT name, size FROM t WHERE id > ?1 ORDER BY id DESC", {int64_t{1}}, row_of),
            (std::vector<Row>{{"c", 3}, {"b", std::nullopt}}));
  EXPECT_TRUE(query_rows(db_, "SELECT name, size FROM t WHERE 0", {}, row_of).empty());

  EXPECT_EQ(query_one(db_, "SELECT COUNT(*) FROM t WHERE size IS NOT NULL", {}, first_int64), 2);
  EXPECT_EQ(query_one(db_, "SELECT name FROM t ORDER BY id DESC", {}, first_text), "c");
  EXPECT_EQ(error_of([&] { query_one(db_, "SELECT name FROM t WHERE id = ?1", {int64_t{9}}, first_text); }),
            "query returned no rows");

  EXPECT_EQ(query_optional(db_, "SELECT name FROM t WHERE id = ?1", {int64_t{2}}, first_text), "b");
  EXPECT_EQ(query_optional(db_, "SELECT name FROM t WHERE id = ?1", {int64_t{9}}, first_text), std::nullopt);

  std::string seen;
  for_each_row(db_, "SELECT name FROM t WHERE name <> ?1 ORDER BY id", {"b"},
               [&](const Stmt& r) { seen += r.text_view(0); });
  EXPECT_EQ(seen, "ac");
}

TEST_F(SqliteFile, RowReadersPassErrorsUp) {
  // A parameter count that differs fails before the statement runs.
  EXPECT_EQ(error_of([&] { query_rows(db_, "SELECT name FROM t WHERE id = ?1", {}, first_text); }),
            "wrong number of parameters: the statement takes 1, 0 given");
  EXPECT_EQ(error_of([&] { query_optional(db_, "SELECT name FROM t", {int64_t{1}}, first_text); }),
            "wrong number of parameters: the statement takes 0, 1 given");
  EXPECT_EQ(error_of([&] { query_rows(db_, "SELECT missing FROM t", {}, first_text); }), "no such column: missing");
  // A NULL in a required column is the read function's error, passed up as it is.
  EXPECT_EQ(error_of([&] { query_rows(db_, "SELECT size FROM t ORDER BY id", {}, first_int64); }),
            "invalid column type null at column 0 (size), expected integer");
  EXPECT_EQ(error_of([&] { for_each_row(db_, "SELECT name FROM t", {}, [](const Stmt&) { fail("stop"); }); }), "stop");
}

TEST_F(SqliteFile, ExecuteChecksParametersAndRefusesRows) {
  EXPECT_NE(error_of([&] { db_.execute("SELECT 1"); }), kNoError);
  const char* insert = "INSERT INTO t (name, size) VALUES (?1, ?2)";
  EXPECT_NE(error_of([&] { db_.execute(insert, {"d"}); }), kNoError);
  EXPECT_NE(error_of([&] { db_.execute(insert, {"d", 4, 5}); }), kNoError);
  EXPECT_EQ(query_one(db_, "SELECT COUNT(*) FROM t", {}, first_int64), 3);
  EXPECT_EQ(db_.execute(insert, {"d", 4}), 1);
  EXPECT_EQ(db_.execute("UPDATE t SET size = 0"), 4);
}

TEST_F(SqliteFile, KeptStatementsRunAgainNestedAfterErrorsAndAfterAMove) {
  // A one-row reader whose read function runs the same text again gets a statement of its own.
  const char* name_of = "SELECT name FROM t WHERE id = ?1";
  auto nested = [&](const Stmt& r) { return r.text(0) + *query_optional(db_, name_of, {int64_t{3}}, first_text); };
  EXPECT_EQ(query_optional(db_, name_of, {int64_t{1}}, nested), "ac");
  EXPECT_EQ(query_optional(db_, name_of, {int64_t{2}}, first_text), "b");

  // A failed run leaves the kept statement ready for the next one.
  const char* insert = "INSERT INTO t (id, name) VALUES (?1, ?2)";
  EXPECT_EQ(error_of([&] { db_.execute(insert, {int64_t{1}, "x"}); }), "UNIQUE constraint failed: t.id");
  EXPECT_EQ(db_.execute(insert, {int64_t{4}, "d"}), 1);

  // Kept statements hold no lock: another connection writes at once.
  Db other = second(0ms);
  EXPECT_EQ(other.execute("UPDATE t SET size = 7 WHERE id = 4"), 1);

  // A moved connection's kept statements report their errors through it.
  Db moved(std::move(db_));
  EXPECT_EQ(error_of([&] { moved.execute(insert, {int64_t{4}, "y"}); }), "UNIQUE constraint failed: t.id");
  EXPECT_EQ(query_optional(moved, name_of, {int64_t{4}}, first_text), "d");
}

TEST_F(SqliteFile, WriteTransactionsWaitForAnotherWriter) {
  db_.switch_to_wal();
  Db other = second(5s);
  std::promise<pid_t> began;
  std::future<std::string> waited;
  {
    Transaction holding(db_, TxMode::write);
    db_.execute("INSERT INTO t (name) VALUES ('first')");
    // A write transaction opened meanwhile waits for this one instead of failing.
    waited = std::async(std::launch::async, [&] {
      return error_of([&] {
        began.set_value(::gettid());
        Transaction tx(other, TxMode::write);
        other.execute("INSERT INTO t (name) VALUES ('second')");
        tx.commit();
      });
    });
    const pid_t writer = began.get_future().get();
    EXPECT_TRUE(qb::testing::poll_until([&] { return qb::testing::thread_pausing(writer); }));  // its busy wait
    holding.commit();
  }
  EXPECT_EQ(waited.get(), kNoError);
  EXPECT_EQ(query_rows(db_, "SELECT name FROM t WHERE id > 3 ORDER BY id", {}, first_text),
            (std::vector<std::string>{"first", "second"}));

  // Why writes never begin deferred: a read transaction that turns into a write while another
  // connection writes fails at once, whatever the busy time-out.
  Transaction holding(db_, TxMode::write);
  db_.execute("INSERT INTO t (name) VALUES ('third')");
  Transaction reading(other, TxMode::read);
  EXPECT_EQ(query_one(other, "SELECT COUNT(*) FROM t", {}, first_int64), 5);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { other.execute("INSERT INTO t (name) VALUES ('fourth')"); }), "database is locked");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(SqliteFile, NestedTransactionIsASavepointOfTheOuterOne) {
  {
    Transaction outer(db_, TxMode::write);
    db_.execute("INSERT INTO t (name) VALUES ('kept')");
    {
      Transaction inner(db_, TxMode::write);
      db_.execute("INSERT INTO t (name) VALUES ('dropped')");
    }  // rolled back alone
    EXPECT_TRUE(db_.in_transaction());
    {
      Transaction inner(db_, TxMode::read);
      db_.execute("INSERT INTO t (name) VALUES ('joined')");
      inner.commit();
    }
    outer.commit();
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(query_rows(db_, "SELECT name FROM t WHERE id > 3 ORDER BY id", {}, first_text),
            (std::vector<std::string>{"kept", "joined"}));
  {
    Transaction outer(db_, TxMode::write);
    Transaction inner(db_, TxMode::write);
    db_.execute("INSERT INTO t (name) VALUES ('gone')");
    inner.commit();
  }  // the outer one rolls back what the inner one released into it
  EXPECT_EQ(query_one(db_, "SELECT COUNT(*) FROM t", {}, first_int64), 5);
}

// Every connection opens through the program's file layer, which puts the populated block in
// front of SQLite's allocator before SQLite starts: cached pages come out of it, and go back.
TEST_F(SqliteFile, CachedPagesComeFromThePopulatedBlock) {
  const size_t before = populated_page_slots_in_use();
  {
    Db other(path_, kOpen);
    other.exec("CREATE TABLE big (v BLOB);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
               "INSERT INTO big SELECT zeroblob(3000) FROM n;");
    EXPECT_EQ(query_rows(other, "SELECT length(v) FROM big", {}, first_int64).size(), 50u);
    EXPECT_GE(populated_page_slots_in_use(), before + 50);  // the table's pages, one row each, the first ones too
  }
  EXPECT_LE(populated_page_slots_in_use(), before);
}

// Once a busy spell is over, the block gives back what lies above the slots still in use: the
// pages of a connection that closed, handed out above those of one that stays open, go, and the
// open one's cached pages (of another file, so they stay valid) serve it as they were.
TEST_F(SqliteFile, FreePagesAboveTheSlotsInUseGoBack) {
  auto fill = [](Db& db, const char* table, int rows) {
    db.exec(fmt::format("CREATE TABLE {} (v BLOB);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                        "INSERT INTO {} SELECT randomblob(3000) FROM n;",
                        table, rows, table));
  };
  auto digest = [](Db& db, const char* table) {
    return query_rows(db, fmt::format("SELECT hex(v) FROM {} ORDER BY rowid", table), {}, first_text);
  };
  return_free_page_memory();
  const std::size_t idle = populated_page_bytes();
  Db kept(path_, kOpen);
  fill(kept, "kept", 50);
  const auto kept_rows = digest(kept, "kept");
  const std::size_t with_kept = populated_page_bytes();
  {
    Db busy(dir_ / "busy.db", kOpen);
    fill(busy, "busy", 400);
    EXPECT_EQ(digest(busy, "busy").size(), 400u);
    EXPECT_GE(populated_page_bytes(), with_kept + 300 * 4096);  // a page per row at least
  }
  return_free_page_memory();
  EXPECT_LE(populated_page_bytes(), with_kept);
  EXPECT_GT(populated_page_bytes(), idle);  // the open connection's pages are still there
  EXPECT_EQ(digest(kept, "kept"), kept_rows);
  // The block serves again past what it gave back.
  Db again(dir_ / "busy.db", kOpen);
  EXPECT_EQ(digest(again, "busy").size(), 400u);
}

// SQLite's small allocations come from the small blocks: a connection's parsed schema takes
// them and closing gives every one back.
TEST_F(SqliteFile, AParsedSchemaLivesInSmallBlocksUntilClosed) {
  db_.exec("CREATE TABLE u (id TEXT PRIMARY KEY, t INTEGER REFERENCES t(id), note TEXT CHECK (note <> ''));"
           "CREATE INDEX u_t ON u(t);"
           "CREATE TRIGGER u_note AFTER UPDATE ON u BEGIN UPDATE t SET size = size + 1 WHERE id = NEW.t; END;");
  const std::size_t before = small_blocks_in_use();
  {
    Db other(path_, kOpen);
    EXPECT_EQ(query_one(other, "SELECT COUNT(*) FROM u", {}, first_int64), 0);
    EXPECT_GE(small_blocks_in_use(), before + 50);  // columns, constraints, the trigger's body
  }
  EXPECT_EQ(small_blocks_in_use(), before);
}

// Growing or shrinking keeps what a block held, across small blocks, a page's slot and SQLite's
// own allocator.
TEST(SqliteMemory, ReallocationKeepsTheBytesAcrossEveryKindOfBlock) {
  (void)vfs_name();  // puts the program's allocator in place, as every connection does
  const std::pair<int, int> cases[] = {
      {100, 50}, {100, 104}, {100, 600}, {600, 1016}, {1016, 1017}, {600, 4200}, {4200, 9000}, {9000, 300}, {3000, 20},
  };
  for (const auto& [from, to] : cases) {
    auto* p = static_cast<unsigned char*>(sqlite3_malloc(from));
    ASSERT_NE(p, nullptr);
    ASSERT_GE(sqlite3_msize(p), static_cast<sqlite3_uint64>(from));
    for (int i = 0; i < from; ++i) p[i] = static_cast<unsigned char>(i * 7);
    auto* q = static_cast<unsigned char*>(sqlite3_realloc(p, to));
    ASSERT_NE(q, nullptr);
    EXPECT_GE(sqlite3_msize(q), static_cast<sqlite3_uint64>(to)) << from << " -> " << to;
    int kept = 0;
    for (int i = 0; i < std::min(from, to); ++i) kept += q[i] == static_cast<unsigned char>(i * 7);
    EXPECT_EQ(kept, std::min(from, to)) << from << " -> " << to;
    sqlite3_free(q);
  }
  const std::size_t before = small_blocks_in_use();
  void* small = sqlite3_malloc(200);
  EXPECT_EQ(small_blocks_in_use(), before + 1);
  EXPECT_EQ(sqlite3_msize(small), 200u);
  sqlite3_free(small);
  EXPECT_EQ(small_blocks_in_use(), before);
}

TEST(SqliteWal, SwitchWaitsWhileAnotherConnectionHoldsTheFile) {
  qb::testing::TempDir dir;
  Db holder(dir / "w.db", kOpen);
  // Each attempt of the waiting switch holds a read lock for a moment: the holder's commit waits
  // for it as any writer with a busy time-out does.
  holder.set_busy_timeout(5s);
  Db db(dir / "w.db", kOpen);
  db.set_busy_timeout(5s);
  holder.exec("BEGIN IMMEDIATE; CREATE TABLE x (a);");
  // SQLite's own switch does not wait: it upgrades a read lock, which skips the busy time-out.
  EXPECT_EQ(error_of([&] { db.exec("PRAGMA journal_mode=WAL"); }), "database is locked");

  std::promise<pid_t> began;
  auto switched = std::async(std::launch::async, [&] {
    began.set_value(::gettid());
    return error_of([&] { db.switch_to_wal(); });
  });
  const pid_t switcher = began.get_future().get();
  EXPECT_TRUE(qb::testing::poll_until([&] { return qb::testing::thread_pausing(switcher); }));  // between its tries
  holder.exec("COMMIT");
  EXPECT_EQ(switched.get(), kNoError);
  EXPECT_EQ(query_one(db, "PRAGMA journal_mode", {}, first_text), "wal");

  // Past the busy time-out the switch gives up with SQLite's error.
  qb::testing::TempDir other_dir;
  Db other_holder(other_dir / "w.db", kOpen);
  Db impatient(other_dir / "w.db", kOpen);
  impatient.set_busy_timeout(50ms);
  other_holder.exec("BEGIN IMMEDIATE; CREATE TABLE x (a);");
  EXPECT_EQ(error_of([&] { impatient.switch_to_wal(); }), "database is locked");
}

// A WAL file with a table, and what DirectWrites did to it.
struct DirectWritesFile {
  qb::testing::TempDir dir;
  std::filesystem::path path = dir / "d.db";
  Db db{path, kOpen};
  DirectWritesFile() {
    db.set_busy_timeout(5s);
    db.switch_to_wal();
    db.exec("PRAGMA synchronous=NORMAL; CREATE TABLE t (v TEXT)");
  }
  void insert_rows(int64_t count) {
    Transaction tx(db, TxMode::write);
    for (int64_t i = 0; i < count; ++i) db.execute("INSERT INTO t (v) VALUES (?1)", {std::to_string(i)});
    tx.commit();
  }
  std::string mode() { return query_one(db, "PRAGMA journal_mode", {}, first_text); }
  int64_t synchronous() { return query_one(db, "PRAGMA synchronous", {}, first_int64); }
  bool exists(std::string_view suffix) { return std::filesystem::exists(path.string() + std::string(suffix)); }
};

TEST(SqliteDirectWrites, AloneOnTheFileWritesWithoutTheLogAndLeavesItInWalMode) {
  DirectWritesFile f;
  {
    const DirectWrites direct(f.db);
    EXPECT_TRUE(direct.active());
    EXPECT_EQ(f.mode(), "delete");
    EXPECT_EQ(f.synchronous(), 3);  // EXTRA: the journal's folder synced after each commit
    f.insert_rows(2000);
    EXPECT_FALSE(f.exists("-wal"));
    EXPECT_FALSE(f.exists("-journal"));
  }
  EXPECT_EQ(f.mode(), "wal");
  EXPECT_EQ(f.synchronous(), 1);  // the connection's own setting again
  f.insert_rows(1);
  Db reader(f.path, kOpen);
  EXPECT_EQ(query_one(reader, "SELECT COUNT(*) FROM t", {}, first_int64), 2001);
  EXPECT_EQ(query_one(reader, "PRAGMA journal_mode", {}, first_text), "wal");
}

TEST(SqliteDirectWrites, AnotherConnectionOnTheFileKeepsTheLog) {
  DirectWritesFile f;
  Db other(f.path, kOpen);
  other.set_busy_timeout(5s);
  EXPECT_EQ(query_one(other, "SELECT COUNT(*) FROM t", {}, first_int64), 0);
  {
    const DirectWrites direct(f.db);
    EXPECT_FALSE(direct.active());
    EXPECT_EQ(f.mode(), "wal");
    EXPECT_EQ(f.synchronous(), 1);
    f.insert_rows(10);
    EXPECT_EQ(query_one(other, "SELECT COUNT(*) FROM t", {}, first_int64), 10);
  }
  EXPECT_EQ(f.mode(), "wal");
}

TEST(SqliteDirectWrites, AConnectionOpenedMeanwhileSwitchesBackAndTheWritesStillLand) {
  DirectWritesFile f;
  {
    const DirectWrites direct(f.db);
    ASSERT_TRUE(direct.active());
    Db opened(f.path, kOpen);  // as every program connection opens: straight to WAL mode
    opened.set_busy_timeout(5s);
    opened.switch_to_wal();
    f.insert_rows(10);
    EXPECT_EQ(f.mode(), "wal");
    EXPECT_EQ(query_one(opened, "SELECT COUNT(*) FROM t", {}, first_int64), 10);
  }
  EXPECT_EQ(f.mode(), "wal");
  EXPECT_EQ(f.synchronous(), 1);
}

// The guard the file rule's tests lean on sees the fault it is there for: code of the process that
// opens and closes a held database file by itself drops the connection's lock for good.
TEST(DatabaseLocks, AFileOpenedBesideItsConnectionIsSeen) {
  qb::testing::TempDir dir;
  Db held(dir / "held.db", kOpen);
  held.switch_to_wal();
  held.exec("CREATE TABLE t (x)");
  EXPECT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
  const int fd = ::open((dir / "held.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(qb::testing::database_lock_faults(::getpid()),
            std::vector<std::string>{(dir / "held.db").string() + " is open without the process's lock on it"});
}

// A missing file is made empty and private whatever the umask; a file already there, held by a
// connection of this process, is left as it is with its locks; a folder in the way is left for the
// connection's open to report.
TEST(SqlitePrivateFile, MakesAMissingFileOnlyAndOpensNone) {
  qb::testing::TempDir dir;
  const mode_t umask_before = ::umask(0277);
  create_private_file(dir / "new.db");
  ::umask(umask_before);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  Db held(dir / "held.db", kOpen);
  held.switch_to_wal();
  held.exec("CREATE TABLE t (x)");
  ::chmod((dir / "held.db").c_str(), 0640);
  create_private_file(dir / "held.db");
  ASSERT_EQ(::stat((dir / "held.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});

  std::filesystem::create_directory(dir / "folder.db");
  create_private_file(dir / "folder.db");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.db"));
}

}  // namespace
}  // namespace qb::sqlite
