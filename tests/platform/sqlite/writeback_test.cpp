// Long runs of writes, which the file layer sends on their way to the disk early: a commit of
// many pages and the checkpoint copying them read back whole, every connection closed leaves no
// descriptor of the layer's own open, and another connection of the process keeps its locks.
// Page writes gathered under the exclusive lock read back whole, within the transaction, after
// its commit and after its rollback, a write the file refuses fails the commit, and a process
// killed during the commit leaves the rows of before or of after. Starting the
// writeback by hand changes nothing a connection reads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.hpp"
#include "platform/sqlite/vfs.hpp"
#include "testing/database_locks.hpp"
#include "testing/testing.hpp"

namespace qb::sqlite {
namespace {

size_t writeback_open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SqliteWriteback, LargeCommitsAndCheckpointsReadBackAndLeaveNoDescriptorOpen) {
  qb::testing::TempDir dir;
  const size_t before = writeback_open_descriptors();
  constexpr int kRows = 4000;  // about 4 MiB: several runs of a mebibyte, in the log and in the file
  auto row = [](int id) { return std::to_string(id) + std::string(1000, static_cast<char>('a' + id % 26)); };
  for (int round = 0; round < 2; ++round) {
    Db db(dir / "w.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    db.switch_to_wal();
    db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    Transaction tx(db, TxMode::write);
    for (int id = 1; id <= kRows; ++id) db.execute("INSERT OR REPLACE INTO t (id, v) VALUES (?1, ?2)", {id, row(id + round)});
    tx.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(writeback_open_descriptors(), before);
  Db db(dir / "w.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  int seen = 0;
  for_each_row(db, "SELECT id, v FROM t ORDER BY id", {}, [&](const Stmt& r) {
    ++seen;
    EXPECT_EQ(r.text(1), row(static_cast<int>(r.int64(0)) + 1));
  });
  EXPECT_EQ(seen, kRows);
}

// A connection that writes long runs into the log and the file, closed while another one of the
// process reads the file: the hints went through SQLite's own descriptors, so closing the writer
// dropped none of the reader's locks.
TEST(SqliteWriteback, AWritersLongRunsLeaveAnotherConnectionsLocksInPlace) {
  qb::testing::TempDir dir;
  const std::filesystem::path file = dir / "w.db";
  Db reader(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  reader.switch_to_wal();
  reader.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  ASSERT_EQ(query_one(reader, "SELECT count(*) FROM t", {}, first_int64), 0);
  ASSERT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
  {
    Db writer(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    Transaction tx(writer, TxMode::write);
    for (int id = 1; id <= 4000; ++id) writer.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {id, std::string(1000, 'w')});
    tx.commit();
    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
  EXPECT_EQ(query_one(reader, "SELECT count(*) FROM t", {}, first_int64), 4000);
  // The identity of the reader's file, from its own descriptor, is the file's at the path.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(database_file_identity(reader), (FileIdentity{st.st_dev, st.st_ino}));
}

constexpr int kGatherOpen = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Row `id` of round `round`: about a page each, so rows span many adjacent pages.
std::string gather_row(int id, int round) {
  return std::to_string(round) + ":" + std::to_string(id) + std::string(3000, static_cast<char>('a' + (id + round) % 26));
}

// A file in rollback-journal mode (as a new file is) holding rows 1..`rows` of round 0, with an
// index of random order so that a change rewrites pages all over the file as well as at its end.
void gather_fill(const std::filesystem::path& file, int rows) {
  Db db(file, kGatherOpen);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t(substr(v, -7) || id)");
  Transaction tx(db, TxMode::write);
  for (int id = 1; id <= rows; ++id) db.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {id, gather_row(id, 0)});
  tx.commit();
}

// The rows of `db` with the round each holds, failing on a row that is no round's.
std::vector<int> gather_rounds(Db& db) {
  std::vector<int> rounds;
  for_each_row(db, "SELECT id, v FROM t ORDER BY id", {}, [&](const Stmt& r) {
    const int id = static_cast<int>(r.int64(0));
    const std::string v = r.text(1);
    const int round = std::stoi(v.substr(0, v.find(':')));
    EXPECT_EQ(v, gather_row(id, round)) << id;
    rounds.push_back(round);
  });
  return rounds;
}

std::string gather_integrity(Db& db) { return query_one(db, "PRAGMA integrity_check", {}, first_text); }

// One transaction rewriting every other row and adding as many, with the cache small enough that
// it spills (pages written under the exclusive lock, then read back by the same transaction) or
// large enough that everything is written at the commit, or with the pages handed over in the
// middle and the cache then emptied so that they are read back from the file at once; committed or
// rolled back.
TEST(SqliteWriteback, GatheredWritesReadBackWithinAfterACommitAndAfterARollback) {
  struct Case {
    const char* name;
    int cache_pages;
    bool hand_over;
    bool commit;
  };
  for (const Case c : {Case{"spilling, committed", 20, false, true}, Case{"spilling, rolled back", 20, false, false},
                       Case{"at the commit", 4000, false, true}, Case{"at the commit, rolled back", 4000, false, false},
                       Case{"handed over, committed", 4000, true, true},
                       Case{"handed over, rolled back", 4000, true, false}}) {
    SCOPED_TRACE(c.name);
    qb::testing::TempDir dir;
    constexpr int kRows = 600;
    gather_fill(dir / "g.db", kRows);
    {
      Db db(dir / "g.db", kGatherOpen);
      db.exec("PRAGMA cache_size=" + std::to_string(c.cache_pages));
      Transaction tx(db, TxMode::write);
      for (int id = 2; id <= kRows; id += 2) db.execute("UPDATE t SET v = ?2 WHERE id = ?1", {id, gather_row(id, 1)});
      for (int id = kRows + 1; id <= 2 * kRows; ++id)
        db.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {id, gather_row(id, 1)});
      if (c.hand_over) {
        db.write_changed_pages();
        sqlite3_db_release_memory(db.handle());  // no statement: the pages are read, not looked up
      }
      // Read within the transaction: spilled pages come back from the file.
      std::vector<int> within = gather_rounds(db);
      ASSERT_EQ(within.size(), size_t{2 * kRows});
      for (int id = 1; id <= 2 * kRows; ++id) EXPECT_EQ(within[id - 1], id > kRows || id % 2 == 0 ? 1 : 0) << id;
      if (c.commit) tx.commit();
    }
    Db db(dir / "g.db", kGatherOpen);
    EXPECT_EQ(gather_integrity(db), "ok");
    std::vector<int> rounds = gather_rounds(db);
    ASSERT_EQ(rounds.size(), size_t(c.commit ? 2 * kRows : kRows));
    for (int id = 1; id <= static_cast<int>(rounds.size()); ++id)
      EXPECT_EQ(rounds[id - 1], c.commit && (id > kRows || id % 2 == 0) ? 1 : 0) << id;
  }
}

// The file may grow no further than it is: the commit's new pages are refused, whichever call
// writes them, and the commit fails with the file as it was.
TEST(SqliteWriteback, AWriteTheFileRefusesFailsTheCommitAndLeavesTheFileAsItWas) {
  qb::testing::TempDir dir;
  constexpr int kRows = 200;
  gather_fill(dir / "g.db", kRows);
  const auto size = static_cast<rlim_t>(std::filesystem::file_size(dir / "g.db"));
  {
    Db db(dir / "g.db", kGatherOpen);
    Transaction tx(db, TxMode::write);
    for (int id = kRows + 1; id <= 3 * kRows; ++id)
      db.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {id, gather_row(id, 1)});
    // The journal of the few pages changed in place fits below the limit; the file's new pages do not.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit = before;
    limit.rlim_cur = size;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_THROW(tx.commit(), Error);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_handler);
  }
  Db db(dir / "g.db", kGatherOpen);
  EXPECT_EQ(gather_integrity(db), "ok");
  EXPECT_EQ(gather_rounds(db), std::vector<int>(kRows, 0));
}

// start_writeback on a file in every state it may find: nothing written since the last sync, an
// empty file, changed pages handed over mid-transaction (then committed or rolled back), another
// connection of the same file just closed, and a connection without a file.
TEST(SqliteWriteback, StartingTheWritebackChangesNothingAConnectionReads) {
  qb::testing::TempDir dir;
  constexpr int kRows = 300;
  {  // An empty file, before any page is in it.
    create_private_file(dir / "empty.db");
    Db db(dir / "empty.db", kGatherOpen);
    start_writeback(db);
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.db"), 0u);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
    EXPECT_EQ(gather_integrity(db), "ok");
  }
  {  // In memory: no file at all.
    Db db(":memory:", kGatherOpen);
    start_writeback(db);
    EXPECT_EQ(gather_integrity(db), "ok");
  }
  gather_fill(dir / "g.db", kRows);
  for (const bool commit : {true, false}) {  // Pages handed over and started on, mid-transaction.
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    {
      Db db(dir / "g.db", kGatherOpen);
      start_writeback(db);  // nothing written since the last sync
      Transaction tx(db, TxMode::write);
      for (int id = 1; id <= kRows; ++id) db.execute("UPDATE t SET v = ?2 WHERE id = ?1", {id, gather_row(id, 1)});
      db.write_changed_pages();
      start_writeback(db);
      EXPECT_EQ(gather_rounds(db), std::vector<int>(kRows, 1));
      if (commit) tx.commit();
    }
    Db db(dir / "g.db", kGatherOpen);
    EXPECT_EQ(gather_integrity(db), "ok");
    EXPECT_EQ(gather_rounds(db), std::vector<int>(kRows, commit ? 1 : 0));
    Transaction back(db, TxMode::write);  // round 0 again for the next case
    for (int id = 1; id <= kRows; ++id) db.execute("UPDATE t SET v = ?2 WHERE id = ?1", {id, gather_row(id, 0)});
    back.commit();
  }
  {  // Another connection of the file closed first: this one's descriptor, and its locks, stay.
    Db db(dir / "g.db", kGatherOpen);
    ASSERT_EQ(gather_rounds(db), std::vector<int>(kRows, 0));
    { Db other(dir / "g.db", kGatherOpen); EXPECT_EQ(gather_integrity(other), "ok"); }
    Transaction tx(db, TxMode::write);
    db.execute("UPDATE t SET v = ?2 WHERE id = ?1", {7, gather_row(7, 2)});
    db.write_changed_pages();
    start_writeback(db);
    EXPECT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
    tx.commit();
    std::vector<int> expected(kRows, 0);
    expected[6] = 2;
    EXPECT_EQ(gather_rounds(db), expected);
    EXPECT_EQ(gather_integrity(db), "ok");
  }
}

// A process killed while it commits in rollback-journal mode, its page writes gathered: whatever
// the moment, the next open finds every row of before or every row of after, never a mixture.
// The delays sample the commit (the journal's syncs, the gathered writes, the file's sync, the
// journal's deletion; about 10-30 ms here): where each lands varies, what is checked does not.
TEST(SqliteWriteback, AProcessKilledWhileItsGatheredCommitRunsLeavesBeforeOrAfter) {
  constexpr int kRows = 3000;
  auto row = [](int id, int version) { return std::to_string(version) + std::string(900, static_cast<char>('a' + id % 26)); };
  for (const int delay_us : {0, 4000, 8000, 12000, 16000, 20000, 24000, 40000}) {
    SCOPED_TRACE("killed " + std::to_string(delay_us) + " us into the commit");
    qb::testing::TempDir dir;
    const std::filesystem::path file = dir / "k.db";
    {
      Db db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
      db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
      Transaction tx(db, TxMode::write);
      for (int id = 1; id <= kRows; ++id) db.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {id, row(id, 1)});
      tx.commit();
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      Db db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      db.exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA; PRAGMA cache_size=-65536");
      db.exec("BEGIN IMMEDIATE");
      for (int id = 1; id <= kRows; ++id) db.execute("UPDATE t SET v = ?2 WHERE id = ?1", {id, row(id, 2)});
      const char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(3);
      db.exec("COMMIT");  // every page goes to the file here, gathered
      ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);  // the child is at its commit
    ::close(ready[0]);
    if (delay_us) ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    Db db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);  // a hot journal is rolled back here
    EXPECT_EQ(query_one(db, "PRAGMA integrity_check", {}, first_text), "ok");
    const auto versions = query_rows(db, "SELECT DISTINCT substr(v, 1, 1) FROM t", {}, first_text);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(query_one(db, "SELECT count(*) FROM t", {}, first_int64), kRows);
    const int version = std::stoi(versions[0]);
    for_each_row(db, "SELECT id, v FROM t", {}, [&](const Stmt& r) {
      EXPECT_EQ(r.text(1), row(static_cast<int>(r.int64(0)), version));
    });
  }
}

}  // namespace
}  // namespace qb::sqlite
