// ledger.db on real files: the schema and its migration, the side tables, the search tables and
// the episode statements.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/text/episode_text.hpp"
#include "testing/database_locks.hpp"

namespace qb::memory::test {
namespace {

using learnlog::insert_episode;
using sqlite::Stmt;

// Reads the first column of the first row and ignores later rows, so queries over several rows
// fold them with group_concat. The two markers keep three outcomes apart: no row gives "(no row)",
// a NULL gives "(null)", and an empty text stays empty. An aggregate such as group_concat over
// nothing still yields a row, so it reports "(null)".
std::string one_text(ledger::Ledger& l, const std::string& sql) {
  Stmt st(l.db(), sql);
  if (!st.step()) return "(no row)";
  return st.is_null(0) ? "(null)" : st.text(0);
}

// Builds an episode with a fixed author and a text made from the uuid, so two calls with the same
// arguments compare equal. The time is taken as plain text: tests pass full UTC times or just "1"
// and "2" where nothing but the order counts.
Episode ep(std::string uuid, Space space, std::string created_at, std::optional<std::string> project = std::nullopt) {
  Episode e;
  e.uuid = std::move(uuid);
  e.author = "ann";
  e.created_at = std::move(created_at);
  e.space = space;
  // Reads the member and not the parameter, which was moved from above.
  e.text = "learning " + e.uuid;
  e.project = std::move(project);
  return e;
}

// Keeps the order of the list, so comparing its result checks the sorting of a query as well as
// its rows.
std::vector<std::string> uuids(const std::vector<Episode>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.uuid);
  return out;
}

// The path lies two folders deep, and neither folder exists before the open. The schema is then
// compared as a set of "type name" strings.
TEST(LedgerOpen, CreatesFolderAndSchema) {
  qb::testing::TempDir dir;
  auto path = dir / "deep" / "er" / "ledger.db";
  ledger::Ledger l = ledger::open_ledger(path);
  std::set<std::string> names;
  // The first pattern hides what SQLite makes for itself, such as automatic indexes, and the
  // second the shadow tables behind the full-text table. An underscore in LIKE stands for one
  // character, so 'episodes_fts_%' needs something after "episodes_fts" and the table of that very
  // name stays in the result.
  Stmt st(l.db(), "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                  "'episodes_fts_%'");
  while (st.step()) names.insert(st.text(0));
  // Compared for equality below, so a table, index or trigger added to the schema has to be added
  // here too, and a leftover one fails the test just as a lacking one does.
  std::set<std::string> want = {
      "table episodes", "table batches", "table seen_objects", "table sessions", "table meta", "table vectors",
      "table episodes_fts", "table research", "table research_uses", "table events", "table learning_vecs",
      "table episode_meta", "table episode_uses", "table projects", "index episodes_batch", "index events_learning",
      "index events_ref", "index episode_uses_uuid", "index events_learned_without_ref",
      "index episodes_created", "index events_type_at", "trigger vectors_replacing", "trigger vectors_appended",
      "trigger vectors_updated", "trigger vectors_deleted", "table episodes_without_vector",
      "index episodes_without_vector_uuid", "trigger episode_added",
      "trigger episode_removed", "trigger episode_renamed", "trigger vector_added", "trigger vector_replacing_another",
      "trigger vector_moved", "trigger vector_removed"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(one_text(l, "PRAGMA journal_mode"), "wal");
  // SQLite keeps the text of a CREATE statement with its comments and spacing, so this pins the
  // wording inside the brackets too. An edit to a comment in that statement changes the stored
  // text.
  EXPECT_EQ(one_text(l, "SELECT sql FROM sqlite_master WHERE name = 'projects'"),
            "CREATE TABLE projects (\n"
            "    name TEXT NOT NULL, -- the folder's name, as episodes carry it\n"
            "    repo TEXT NOT NULL, -- host/owner/repository\n"
            "    short TEXT NOT NULL, -- the repository's own name\n"
            "    PRIMARY KEY (name, repo)\n"
            ")");
  // Second open of a filled ledger changes nothing.
  learnlog::insert_episode(l, ep("a", Space::team, "2025-01-01T00:00:00Z"), false, std::nullopt);
  // Opened while the first connection is still alive, so the schema step has to cope with a ledger
  // in use as well as one already filled.
  ledger::Ledger again = ledger::open_ledger(path);
  EXPECT_EQ(ledger::count_episodes(again, std::nullopt), 1);
}

// A process that keeps its ledger open and opens it again (a listener answering a sync beside its
// change watch): the first connection keeps its locks, so another process closing the ledger
// leaves the log and shared memory under it in place, and each sees the other's writes.
TEST(LedgerOpen, AnotherOpenInTheProcessKeepsTheFirstConnectionsHold) {
  qb::testing::TempDir dir;
  const auto path = dir / "memory" / "ledger.db";
  ledger::Ledger kept = ledger::open_ledger(path);
  learnlog::insert_episode(kept, ep("kept", Space::team, "1"), false, std::nullopt);
  {
    // The block closes this second connection before the locks are looked at. POSIX record locks
    // belong to the process, and closing one descriptor of a file drops the locks the process
    // holds on it through others; that is the event this test brings about.
    ledger::Ledger again = ledger::open_ledger(path);
    EXPECT_EQ(ledger::count_episodes(again, std::nullopt), 1);
  }
  EXPECT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
  // The sqlite3 shell is a separate process that opens, writes and closes. In WAL mode the last
  // connection to close copies the log back and deletes it, so the shell must still see the locks
  // of the first connection to know it is not the last.
  const auto shell = qb::testing::run_process(
      {"sqlite3", path.string(), "INSERT INTO meta (k, v) VALUES ('other-process', 'v')"});
  ASSERT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(qb::testing::database_lock_faults(::getpid()), std::vector<std::string>{});
  // A log still present after the shell has closed shows that the shell did not take itself for
  // the last user of the database.
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
  // Reads the shell's row through the connection opened before it was written, which works only if
  // both use the same log and shared memory.
  EXPECT_EQ(ledger::meta_get(kept, "other-process"), "v");
  learnlog::insert_episode(kept, ep("after", Space::team, "2"), false, std::nullopt);
  // The two episodes are "kept" and "after". The shell's row went into meta and is not counted.
  ledger::Ledger reopened = ledger::open_ledger(path);
  EXPECT_EQ(ledger::count_episodes(reopened, std::nullopt), 2);
}

TEST(LedgerOpen, ManyConnectionsAtOnce) {
  // Hooks of several agents may all open a ledger that does not exist yet at the same moment.
  for (int round = 0; round < 5; ++round) {
    // A new folder for each round, so the eight threads race to create the folder, the file and
    // the schema, and not merely to write.
    qb::testing::TempDir dir;
    auto path = dir / "memory" / "ledger.db";
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop changes it while threads start.
      // The rest is captured by reference and outlives the threads, which are joined before the
      // round ends.
      threads.emplace_back([&, t] {
        // Records how far the thread got, so a failure message tells a lost race at opening from
        // one at a later write.
        const char* stage = "open";
        try {
          ledger::Ledger l = ledger::open_ledger(path);
          stage = "insert";
          learnlog::insert_episode(l, ep("e" + std::to_string(t), Space::team, "1"), false, std::nullopt);
          stage = "increment";
          ledger::meta_increment(l, "n");
        } catch (const std::exception& e) {
          // The exception has to be caught inside the thread: one that leaves a thread's function
          // ends the whole program through std::terminate.
          ADD_FAILURE() << stage << ": " << e.what();
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    // Stops the test here when a thread failed, since the counts below would then be wrong for a
    // reason already reported.
    ASSERT_EQ(failures, 0);
    ledger::Ledger l = ledger::open_ledger(path);
    EXPECT_EQ(ledger::count_episodes(l, std::nullopt), 8);
    // Eight threads add one each to a counter that starts out absent. A value under 8 would mean
    // two threads read the same number before writing.
    EXPECT_EQ(ledger::meta_get(l, "n"), "8");
    Stmt st(l.db(), "PRAGMA busy_timeout");
    ASSERT_TRUE(st.step());
    // The busy timeout belongs to a connection and is not stored in the file, so it has to be set
    // on each open. 5000 milliseconds is how long a statement waits for another connection's lock
    // before it fails.
    EXPECT_EQ(st.int64(0), 5000);
  }
}

TEST(LedgerOpen, AddsIngestAtToOlderLedgers) {
  qb::testing::TempDir dir;
  auto path = dir / "ledger.db";
  {
    // Goes through SQLite directly to lay down an episodes table that has no ingest_at column. The
    // connection closes with the block, before the ledger is opened the regular way.
    sqlite::Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(
        "CREATE TABLE episodes (uuid TEXT PRIMARY KEY, space TEXT NOT NULL, author TEXT NOT NULL, created_at TEXT NOT "
        "NULL, project TEXT, json TEXT NOT NULL, origin TEXT NOT NULL, session_id TEXT, ingest TEXT NOT NULL DEFAULT "
        "'pending', batch TEXT);"
        "INSERT INTO episodes (uuid, space, author, created_at, json, origin, ingest) "
        "VALUES ('old', 'team', 'a', 't', '{}', 'local', 'done');");
  }
  ledger::Ledger l = ledger::open_ledger(path);
  // The added column is NULL for a row that was there before, and the row keeps its ingest state:
  // "done" is not set back to the column's default of "pending".
  EXPECT_EQ(one_text(l, "SELECT ingest || '/' || coalesce(ingest_at, 'null') FROM episodes"), "done/null");
}

TEST(LedgerOpen, Failures) {
  qb::testing::TempDir dir;
  qb::testing::write_file(dir / "file", "x");
  // A regular file stands where a folder is needed. The message names that file, the part of the
  // path to be dealt with, and not the ledger asked for.
  std::string err = error_of([&] { ledger::open_ledger(dir / "file" / "sub" / "ledger.db"); });
  EXPECT_EQ(err, (dir / "file").string() + " is a file, not a folder");

  // The file needs content that is no SQLite header. An empty file would not do, because SQLite
  // takes one of zero length for a new database.
  qb::testing::write_file(dir / "text.db", std::string(4096, 'x'));
  // A file that is no database fails at its first statement, named as a failed open is.
  EXPECT_EQ(qb::testing::error_chain_of([&] { ledger::open_ledger(dir / "text.db"); }),
            "open ledger " + (dir / "text.db").string() + ": file is not a database");

  // Permission bits do not hold root back, so under root the open would succeed and the check
  // would fail for no reason.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    // Mode 0555 lets the folder be entered and listed but nothing be created in it. After the
    // catch the mode is set back, which the temporary folder's removal needs.
    try {
      ledger::open_ledger(dir / "ro" / "ledger.db");
      ADD_FAILURE() << "opened a ledger in a read-only folder";
    } catch (const Error& e) {
      // The outer message says what was attempted, and the reason sits in causes(). That there is
      // a reason is checked, not its wording, which comes from below this code.
      EXPECT_EQ(e.message(), "open ledger " + (dir / "ro" / "ledger.db").string());
      EXPECT_FALSE(e.causes().empty());
    }
    ::chmod((dir / "ro").c_str(), 0755);
  }
}

// Adds nothing to the fixture and serves to name the suite. GoogleTest builds a new fixture object
// for each test, so members changed by one test are not carried into the next.
class Side : public LedgerTest {};

TEST_F(Side, Meta) {
  EXPECT_EQ(ledger::meta_get(ledger_, "k"), std::nullopt);
  ledger::meta_put(ledger_, "k", "1");
  // Compiles without the namespace because the compiler also looks in the namespace of the
  // argument's type. The same call is written both ways throughout these tests.
  meta_put(ledger_, "k", "2");
  EXPECT_EQ(ledger::meta_get(ledger_, "k"), "2");

  // The first claim of a key stores a value and returns true. A later one returns false and leaves
  // that value alone, so the key can guard work that should happen once.
  EXPECT_TRUE(ledger::meta_claim(ledger_, "c"));
  std::string first = *ledger::meta_get(ledger_, "c");
  // Twenty characters is the length of a UTC time to the second, such as 2025-01-01T00:00:00Z.
  EXPECT_EQ(first.size(), 20u);
  EXPECT_FALSE(ledger::meta_claim(ledger_, "c"));
  EXPECT_EQ(meta_get(ledger_, "c"), first);

  // Pairs of the value before and after one increment. A plus sign and leading zeros are read as
  // part of the number, so "+7" and "007" both become 8. A minus sign, a leading space, words, the
  // empty text and 2 to the 64th, one past the largest unsigned 64-bit number, count as 0 and
  // become 1.
  const std::pair<std::optional<std::string>, std::string> counters[] = {
      {std::nullopt, "1"}, {"41", "42"}, {"+7", "8"}, {"-3", "1"}, {" 4", "1"}, {"word", "1"}, {"", "1"},
      {"007", "8"}, {"18446744073709551616", "1"}};
  for (auto& [before, after] : counters) {
    // No value means the row is absent, a case apart from the row with an empty text further down
    // the list.
    if (before) meta_put(ledger_, "n", *before);
    else ledger_.db().execute("DELETE FROM meta WHERE k = 'n'");
    ledger::meta_increment(ledger_, "n");
    EXPECT_EQ(meta_get(ledger_, "n"), after) << before.value_or("(absent)");
  }
  // Inside a caller's transaction the counter joins it.
  {
    // Left without a commit, so the end of the block rolls it back. The counter stood at 1 after
    // the last pair above; an increment that committed on its own would leave 2.
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    ledger::meta_increment(ledger_, "n");
  }
  EXPECT_EQ(meta_get(ledger_, "n"), "1");
}

TEST_F(Side, BatchesAndSeenObjects) {
  learnlog::insert_episode(ledger_, ep("t1", Space::team, "2025-01-01T00:00:01Z"), false, std::nullopt);
  insert_episode(ledger_, ep("t2", Space::team, "2025-01-01T00:00:02Z"), false, std::nullopt);
  insert_episode(ledger_, ep("p1", Space::private_, "2025-01-01T00:00:03Z"), false, std::nullopt);
  // Holds the private episode p1 as well, and the whole list is handed to create_batch below to
  // show which of the three get tagged.
  auto all = ledger::episodes_in_space(ledger_, std::nullopt);

  EXPECT_EQ(uuids(ledger::query_episodes(ledger_, ledger::EpisodeWhere::unbatched_local_team)), (std::vector<std::string>{"t1", "t2"}));
  // Tags t1 and t2 and passes over p1, although p1 is in the list: a private learning must not end
  // up in an object meant for the team.
  ledger::create_batch(ledger_, "b1", "team/x/episodes/u/1.jsonl", all);
  EXPECT_EQ(uuids(ledger::query_episodes(ledger_, ledger::EpisodeWhere::in_batch, {"b1"})), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(one_text(ledger_, "SELECT coalesce(batch, 'null') FROM episodes WHERE uuid = 'p1'"), "null");

  // A duplicate key leaves no trace: no batch row and no tags.
  insert_episode(ledger_, ep("t3", Space::team, "2025-01-01T00:00:04Z"), false, std::nullopt);
  // The object key already belongs to b1. The failure comes with t3 named in the batch, so a tag
  // written ahead of the refused row would show in the check below.
  EXPECT_NE(error_of([&] { create_batch(ledger_, "b2", "team/x/episodes/u/1.jsonl", {ep("t3", Space::team, "")}); }),
            qb::testing::kNoError);
  EXPECT_EQ(one_text(ledger_, "SELECT coalesce(batch, 'null') FROM episodes WHERE uuid = 't3'"), "null");
  EXPECT_EQ(Stmt(ledger_.db(), "SELECT COUNT(*) FROM batches").one_int64(), 1);

  // A batch without episodes is still a batch: its row is written and it waits to be pushed like
  // the others.
  create_batch(ledger_, "b0", "team/x/other/u/0.jsonl", {});
  // Dated back to before b1, though made after it. The list below must therefore start with b0,
  // which shows that batches are given out by creation time and not in the order of insertion.
  ledger_.db().execute("UPDATE batches SET created_at = '2000-01-01T00:00:00Z' WHERE uuid = 'b0'");
  EXPECT_EQ(ledger::unpushed_batches(ledger_),
            (std::vector<std::pair<std::string, std::string>>{{"b0", "team/x/other/u/0.jsonl"},
                                                              {"b1", "team/x/episodes/u/1.jsonl"}}));

  EXPECT_FALSE(ledger::any_seen(ledger_));
  // Looking up the key of an unknown batch finds no row and throws. The check after it shows that
  // the failed call marked no object as seen.
  EXPECT_EQ(error_of([&] { ledger::mark_batch_pushed(ledger_, "nope"); }), "query returned no rows");
  EXPECT_FALSE(ledger::any_seen(ledger_));
  // One call does both halves: the batch leaves the unpushed list, and its object key is recorded
  // as seen, so this device will recognise its own object later.
  ledger::mark_batch_pushed(ledger_, "b1");
  EXPECT_TRUE(ledger::seen_object(ledger_, "team/x/episodes/u/1.jsonl"));
  EXPECT_EQ(ledger::unpushed_batches(ledger_).size(), 1u);

  // Replaces the real time with a word that marking would not write, so a second mark of the same
  // key that touched the row would be noticed.
  ledger_.db().execute("UPDATE seen_objects SET seen_at = 'first'");
  ledger::mark_seen(ledger_, "team/x/episodes/u/1.jsonl");
  EXPECT_EQ(one_text(ledger_, "SELECT seen_at FROM seen_objects"), "first");
  // A key from outside the episodes folder, which must stay out of the list below although it is
  // marked as seen.
  mark_seen(ledger_, "team/x/SNAPSHOTS/a.jsonl");
  mark_seen(ledger_, "team/x/Episodes/a/0.jsonl");
  // The folder name matches whatever its case, so "Episodes" is included. The order is by bytes,
  // where a capital E comes before a small one, so the key marked last is listed first.
  EXPECT_EQ(ledger::seen_episode_keys(ledger_),
            (std::vector<std::string>{"team/x/Episodes/a/0.jsonl", "team/x/episodes/u/1.jsonl"}));
  EXPECT_FALSE(ledger::seen_object(ledger_, "team/x/episodes/u/2.jsonl"));
}

TEST_F(Side, CountAndRewrite) {
  learnlog::insert_episode(ledger_, ep("t1", Space::team, "1"), false, std::nullopt);
  insert_episode(ledger_, ep("p1", Space::private_, "2"), false, std::nullopt);
  insert_episode(ledger_, ep("p2", Space::private_, "3"), false, std::nullopt);
  EXPECT_EQ(ledger::count_episodes(ledger_, std::nullopt), 3);
  EXPECT_EQ(ledger::count_episodes(ledger_, Space::team), 1);
  EXPECT_EQ(ledger::count_episodes(ledger_, Space::private_), 2);

  // Differs from the stored episode in its space, its project and its agent, to show which parts a
  // rewrite reaches.
  Episode changed = ep("t1", Space::private_, "1", "other");
  changed.agent = "codex";
  ledger::update_episode_json(ledger_, changed);
  EXPECT_EQ(ledger::episode_by_uuid(ledger_, "t1"), changed);
  // A rewrite replaces the JSON and leaves the columns beside it alone: the row still says team
  // and has no project, while the episode read back from it says private and "other". Queries that
  // filter on columns go on by the old values.
  EXPECT_EQ(one_text(ledger_, "SELECT space || coalesce(project, '-') FROM episodes WHERE uuid = 't1'"), "team-");
  // A uuid that is not stored is passed over without an error, and no row is made for it.
  update_episode_json(ledger_, ep("nope", Space::team, "9"));
  EXPECT_EQ(ledger::count_episodes(ledger_, std::nullopt), 3);
}

class Episodes : public LedgerTest {};

TEST_F(Episodes, InsertOnce) {
  Episode e = ep("e1", Space::team, "2025-01-01T00:00:00Z");
  EXPECT_TRUE(learnlog::insert_episode(ledger_, e, false, std::nullopt));
  // Puts the columns into one string so a single comparison covers the row. The false argument
  // stored it as "local", and the last part must be the exact text episode_json gives.
  EXPECT_EQ(one_text(ledger_,
                     "SELECT origin || '|' || coalesce(project, 'null') || '|' || coalesce(session_id, 'null') || '|' "
                     "|| ingest || '|' || coalesce(ingest_at, 'null') || '|' || json FROM episodes"),
            "local|null|null|pending|null|" + episode_json(e));
  Episode other = e;
  other.text = "changed";
  // The same uuid with another text, another origin and a session. The call returns false and
  // changes nothing: neither the text, nor the origin, nor the missing session is filled in from
  // the second attempt.
  EXPECT_FALSE(learnlog::insert_episode(ledger_, other, true, "s9"));
  EXPECT_EQ(ledger::episode_by_uuid(ledger_, "e1"), e);
  EXPECT_EQ(one_text(ledger_, "SELECT origin || coalesce(session_id, '-') FROM episodes"), "local-");
  // One learned event, written by the first insert only.
  EXPECT_EQ(one_text(ledger_, "SELECT group_concat(type || ':' || ref) FROM events"), "learned:e1");

  // With the flag set the origin is "pulled", and the session given here is what the in_session
  // query below finds it by.
  EXPECT_TRUE(learnlog::insert_episode(ledger_, ep("e2", Space::private_, "2", "app"), true, "s1"));
  EXPECT_EQ(one_text(ledger_, "SELECT origin || '|' || project || '|' || session_id FROM episodes WHERE uuid = 'e2'"),
            "pulled|app|s1");
  EXPECT_EQ(uuids(ledger::query_episodes(ledger_, ledger::EpisodeWhere::in_session, {"s1"})), (std::vector<std::string>{"e2"}));
}

TEST_F(Episodes, RowsBuiltBeforehandStoreWhatInsertStores) {
  Episode a = ep("a1", Space::team, "2025-01-01T00:00:00Z", "app");
  a.why = "the seed step reads the schema";
  Episode b = ep("b1", Space::private_, "2025-01-02T00:00:00Z");
  EXPECT_TRUE(learnlog::insert_episode(ledger_, a, false, std::nullopt));
  EXPECT_TRUE(learnlog::insert_episode(ledger_, b, true, std::nullopt));
  // Writes episodes and events as lines of one text, sorted by content, so two ledgers can be
  // compared whole whatever order their rows were stored in.
  const std::string rows_sql =
      "SELECT group_concat(r, char(10)) FROM (SELECT uuid || '|' || space || '|' || origin || '|' || json AS r FROM "
      "episodes UNION ALL SELECT id || '|' || type || '|' || learning || '|' || ref || '|' || at || '|' || scope || "
      "'|' || json FROM events ORDER BY r)";
  // Equal dumps need equal event ids, so the id of a learned event must follow from the episode
  // and not be drawn anew for each ledger.
  const std::string by_insert = one_text(ledger_, rows_sql);

  qb::testing::TempDir other_dir;
  ledger::Ledger other = ledger::open_ledger(other_dir / "ledger.db");
  EXPECT_TRUE(learnlog::insert_episode(other, a, learnlog::episode_rows(a), false, std::nullopt));
  EXPECT_TRUE(learnlog::insert_episode(other, b, learnlog::episode_rows(b), true, std::nullopt));
  EXPECT_EQ(one_text(other, rows_sql), by_insert);
  // Rows prepared in advance get no special treatment: a uuid already stored is refused, and the
  // dump stays the same to the letter.
  EXPECT_FALSE(learnlog::insert_episode(other, a, learnlog::episode_rows(a), false, std::nullopt));
  EXPECT_EQ(one_text(other, rows_sql), by_insert);

  // An episode whose row went while its learned event stayed keeps that one event.
  other.db().execute("DELETE FROM episodes WHERE uuid = 'a1'");
  Episode again = a;
  again.text = "changed since";
  EXPECT_TRUE(learnlog::insert_episode(other, again, learnlog::episode_rows(again), false, std::nullopt));
  // Two facts in one string: there is one event for a1, and its id is that of the event made from
  // the first text, not a second event for the changed one.
  EXPECT_EQ(one_text(other, "SELECT count(*) || ' ' || min(id) FROM events WHERE ref = 'a1'"),
            "1 " + learnlog::learned_event(a).id);
}

TEST_F(Episodes, HeldEpisodesAreThoseStoredWithTheirLearnedEvent) {
  for (const char* uuid : {"h1", "h2", "h3"}) learnlog::insert_episode(ledger_, ep(uuid, Space::team, "1"), true, std::nullopt);
  ledger_.db().execute("DELETE FROM events WHERE ref = 'h2'");  // a row from before the learning log
  // Asks for one complete episode twice, one without its event and one unknown. The duplicate h1
  // comes back once, and the other two are left out.
  std::vector<std::string> held = ledger::held_episode_uuids(ledger_, {"h3", "h2", "nope", "h1", "h1"});
  // Sorted here so that the check does not depend on the order in which the uuids come back.
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"h1", "h3"}));
  EXPECT_TRUE(ledger::held_episode_uuids(ledger_, {}).empty());
}

// The indexes set aside while an empty ledger is filled come back as the file held them, built
// over every row; a rolled-back fill brings them back unbuilt, and a ledger with rows keeps them.
TEST_F(Episodes, IndexesSetAsideForAnEmptyLedgerComeBackWhole) {
  // An index SQLite makes for a key has no SQL text. Joining a NULL to the name would make the
  // whole line NULL and drop it from the list, so ifnull keeps the name in.
  const std::string schema_sql = "SELECT group_concat(name || '|' || ifnull(sql, ''), char(10)) FROM "
                                 "(SELECT name, sql FROM sqlite_schema WHERE type IN ('index', 'trigger') ORDER BY name)";
  const std::string fresh = one_text(ledger_, schema_sql);
  const std::string index_sql =
      "SELECT count(*) || '' FROM sqlite_schema WHERE type = 'index' AND tbl_name IN ('episodes', 'events')";
  const std::string all_indexes = one_text(ledger_, index_sql);
  {
    // The transaction comes first and the deferral second. SQLite undoes schema changes with a
    // rollback, so leaving the block without a commit brings the dropped indexes back together
    // with the state of the rows.
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    ledger::DeferredIndexes deferred(ledger_);
    EXPECT_TRUE(deferred.into_empty());
    // Of the eight, the uuid and id keys and the partial index of learned events stay.
    EXPECT_EQ(one_text(ledger_, index_sql), "3");
    const Episode e = ep("r1", Space::team, "2025-01-01T00:00:00Z");
    // Relies on the ledger having been empty, which into_empty() confirmed above. The ordinary
    // insert_episode is the one to use when that is not known.
    EXPECT_TRUE(learnlog::insert_episode_into_empty(ledger_, e, learnlog::episode_rows(e), false));
  }  // rolled back
  EXPECT_EQ(one_text(ledger_, schema_sql), fresh);
  EXPECT_EQ(one_text(ledger_, "SELECT count(*) || '' FROM episodes"), "0");

  std::vector<Episode> stored;
  // The digit in the uuid becomes the day, so d2, d1 and d3 get the 2nd, 1st and 3rd. They are
  // stored out of time order, which gives the rebuilt index something to sort.
  for (const char* uuid : {"d2", "d1", "d3"})
    stored.push_back(ep(uuid, Space::team, std::string("2025-01-0") + uuid[1]));
  Episode again = stored[1];
  again.text = "a second learning under the same uuid";
  {
    sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
    ledger::DeferredIndexes deferred(ledger_);
    for (const Episode& e : stored)
      EXPECT_TRUE(learnlog::insert_episode_into_empty(ledger_, e, learnlog::episode_rows(e), true));
    // Shares its uuid with d1, which is already stored. It can be refused while the other indexes
    // are gone because the uuid key is one of the three that stay.
    EXPECT_FALSE(learnlog::insert_episode_into_empty(ledger_, again, learnlog::episode_rows(again), true));
    // Built inside the transaction and ahead of the commit, so other connections see the filled
    // tables and their indexes appear together.
    deferred.build();
    tx.commit();
  }
  EXPECT_EQ(one_text(ledger_, schema_sql), fresh);
  // SQLite's own check compares the entries of the indexes with the rows of their tables, which
  // would find a row that the rebuild had passed over.
  EXPECT_EQ(one_text(ledger_, "PRAGMA integrity_check"), "ok");
  // The rows the ordinary insert writes, the first of the two under one uuid, one learned event each.
  const std::string rows_sql =
      "SELECT group_concat(r, char(10)) FROM (SELECT uuid || '|' || space || '|' || origin || '|' || json AS r FROM "
      "episodes UNION ALL SELECT id || '|' || type || '|' || learning || '|' || ref || '|' || at || '|' || scope || "
      "'|' || json FROM events ORDER BY r)";
  qb::testing::TempDir other_dir;
  ledger::Ledger other = ledger::open_ledger(other_dir / "ledger.db");
  for (const Episode& e : stored) EXPECT_TRUE(insert_episode(other, e, true, std::nullopt));
  // The fast path must leave what the ordinary insert leaves. The refused second d1 is not in the
  // other ledger at all, so a trace of it here would make the dumps differ.
  EXPECT_EQ(one_text(ledger_, rows_sql), one_text(other, rows_sql));
  // The rebuilt index serves the query planner's ordered scan.
  EXPECT_EQ(one_text(ledger_, "SELECT group_concat(uuid) FROM (SELECT uuid FROM episodes INDEXED BY episodes_created "
                              "ORDER BY created_at)"),
            "d1,d2,d3");

  sqlite::Transaction tx(ledger_.db(), sqlite::TxMode::write);
  ledger::DeferredIndexes kept(ledger_);
  // The ledger has rows now, so nothing is set aside. A caller has to ask into_empty() before
  // taking the fast insert.
  EXPECT_FALSE(kept.into_empty());
  EXPECT_EQ(one_text(ledger_, index_sql), all_indexes);
}

// Claiming looks only at this device's team learnings that lack a team, or that are of the team
// and lack a signature.
TEST_F(Episodes, UnclaimedLocalTeamEpisodes) {
  // Takes the episode by value and returns the changed copy, so each insert below can state team
  // and signature on one line.
  auto with = [](Episode e, std::optional<std::string> team, std::optional<std::string> sig) {
    e.team = std::move(team);
    e.sig = std::move(sig);
    return e;
  };
  const std::string t = "0123456789abcdef0123456789abcdef";
  insert_episode(ledger_, with(ep("no-team", Space::team, "2025-01-01T00:00:00Z"), std::nullopt, std::nullopt), false,
                 std::nullopt);
  insert_episode(ledger_, with(ep("unsigned", Space::team, "2025-01-02T00:00:00Z"), t, std::nullopt), false, std::nullopt);
  insert_episode(ledger_, with(ep("signed", Space::team, "2025-01-03T00:00:00Z"), t, "sig"), false, std::nullopt);
  insert_episode(ledger_, with(ep("other-team", Space::team, "2025-01-04T00:00:00Z"), "other", std::nullopt), false,
                 std::nullopt);
  insert_episode(ledger_, with(ep("pulled", Space::team, "2025-01-05T00:00:00Z"), std::nullopt, std::nullopt), true,
                 std::nullopt);
  insert_episode(ledger_, with(ep("private", Space::private_, "2025-01-06T00:00:00Z"), std::nullopt, std::nullopt),
                 false, std::nullopt);
  // "signed" is out for its signature, "other-team" for being of a different team, "pulled" for
  // its origin and "private" for its space. Asked for "other" instead, the next check drops
  // "unsigned", since that one is of the first team.
  EXPECT_EQ(uuids(ledger::unclaimed_local_team_episodes(ledger_, t)), (std::vector<std::string>{"no-team", "unsigned"}));
  EXPECT_EQ(uuids(ledger::unclaimed_local_team_episodes(ledger_, "other")),
            (std::vector<std::string>{"no-team", "other-team"}));
}

TEST_F(Episodes, NamedQueries) {
  // Stored as c, a, b, d, e, while the times run from a to e, so an answer in alphabetical order
  // has been sorted by time.
  learnlog::insert_episode(ledger_, ep("c", Space::team, "2025-01-03T00:00:00Z", "app"), false, std::nullopt);
  insert_episode(ledger_, ep("a", Space::private_, "2025-01-01T00:00:00Z", "app"), false, std::nullopt);
  insert_episode(ledger_, ep("b", Space::team, "2025-01-02T00:00:00Z"), true, std::nullopt);
  insert_episode(ledger_, ep("d", Space::team, "2025-01-04T00:00:00Z", "app-copy"), false, std::nullopt);
  insert_episode(ledger_, ep("e", Space::team, "2025-01-05T00:00:00Z", "else"), false, std::nullopt);

  EXPECT_EQ(uuids(ledger::episodes_in_space(ledger_, std::nullopt)), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(uuids(ledger::episodes_in_space(ledger_, Space::team)), (std::vector<std::string>{"b", "c", "d", "e"}));
  // Leaves out b, which was pulled, and a, which is private. The wider team_snapshot below takes b
  // in again.
  EXPECT_EQ(uuids(ledger::local_team_episodes(ledger_)), (std::vector<std::string>{"c", "d", "e"}));
  // a has the right project but is older than the time given. d belongs to "app-copy", which is
  // compared as a whole name and so does not count as "app".
  EXPECT_EQ(uuids(ledger::local_project_episodes_since(ledger_, "app", "2025-01-02T00:00:00Z")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ledger::episode_by_uuid(ledger_, "zzz"), std::nullopt);
  EXPECT_EQ(uuids(ledger::query_episodes(ledger_, ledger::EpisodeWhere::team_snapshot)), (std::vector<std::string>{"b", "c", "d", "e"}));

  // Without known repositories only the name itself and episodes without a project match.
  EXPECT_EQ(uuids(ledger::episodes_for_projects(ledger_, "app", 10)), (std::vector<std::string>{"c", "b", "a"}));
  // Newest first, and the limit cuts off the oldest: of c, b and a, the last one goes. b has no
  // project and matches whichever project is asked for.
  EXPECT_EQ(uuids(ledger::episodes_for_projects(ledger_, "app", 2)), (std::vector<std::string>{"c", "b"}));
  // Two clones of one repository share their learnings.
  ledger_.db().execute("INSERT INTO projects (name, repo, short) VALUES ('app', 'h/o/app', 'app'), "
                       "('app-copy', 'h/o/app', 'app')");
  // Both names now point to the repository h/o/app, so asking for "app" brings in d as well. e
  // carries the project "else", which has no row in projects, and stays out.
  EXPECT_EQ(uuids(ledger::episodes_for_projects(ledger_, "app", 10)), (std::vector<std::string>{"d", "c", "b", "a"}));
  // A project name that looks like SQL or JSON is only ever a value.
  EXPECT_TRUE(ledger::episodes_for_projects(ledger_, "x') OR 1=1 --", 10).size() == 1);
  EXPECT_EQ(uuids(ledger::episodes_for_projects(ledger_, "\"]", 10)), (std::vector<std::string>{"b"}));
}

// A project's newest episodes come from the index on created_at, which a ledger written before it
// existed gets on its next open; the answers, equal times included, stay what they were.
TEST_F(Episodes, NewestForProjectsOnOlderLedgers) {
  // Four episodes share the time 2025-01-03 and are stored as k, z, a, y, which is neither the
  // order of their uuids nor its reverse, so a tie settled by uuid would be noticed.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> rows = {
      {"m", "2025-01-02T00:00:00Z", "app"}, {"k", "2025-01-03T00:00:00Z", std::nullopt},
      {"z", "2025-01-03T00:00:00Z", "app"}, {"a", "2025-01-03T00:00:00Z", "app"},
      {"o", "2025-01-01T00:00:00Z", "other"}, {"b", "2025-01-04T00:00:00Z", "other"},
      {"q", "2025-01-01T00:00:00Z", "app"}, {"y", "2025-01-03T00:00:00Z", "app"}};
  for (const auto& [uuid, at, project] : rows) insert_episode(ledger_, ep(uuid, Space::team, at, project), false, std::nullopt);
  auto answers = [](ledger::Ledger& l) {
    std::vector<std::vector<std::string>> out;
    // Limits 1 to 3 cut through the four equal times, so the choice of rows depends on how ties
    // are settled and not just their order.
    for (int64_t limit : {1, 2, 3, 4, 10}) out.push_back(uuids(ledger::episodes_for_projects(l, "app", limit)));
    out.push_back(uuids(ledger::episodes_in_space(l, std::nullopt)));
    return out;
  };
  // Puts the ledger in the state of one written before the index existed. The answers taken next
  // then come from a plain sort and serve as the measure for the index.
  ledger_.db().exec("DROP INDEX episodes_created");
  const auto before = answers(ledger_);
  // Equal times in the order they were stored, as the sort without the index gives them.
  EXPECT_EQ(before[4], (std::vector<std::string>{"k", "z", "a", "y", "m", "q"}));
  EXPECT_EQ(before[5], (std::vector<std::string>{"o", "q", "m", "k", "z", "a", "y", "b"}));

  ledger::Ledger reopened = ledger::open_ledger(dir_ / "ledger.db");
  EXPECT_EQ(one_text(reopened, "SELECT sql FROM sqlite_master WHERE name = 'episodes_created'"),
            "CREATE INDEX episodes_created ON episodes(created_at)");
  std::string plan;
  // Runs the real condition text, so the plan is that of the query in use. Its parameters stay
  // unbound, as SQLite plans the statement here without running it. Column 3 of each row is the
  // readable description of a step.
  Stmt st(reopened.db(),
          "EXPLAIN QUERY PLAN SELECT json FROM episodes WHERE " +
              std::string(ledger::episode_condition(ledger::EpisodeWhere::for_projects)));
  while (st.step()) plan += st.text(3) + "\n";
  EXPECT_NE(plan.find("SCAN episodes USING INDEX episodes_created"), std::string::npos) << plan;
  // Entries with equal times lie in the index by row number, so simply walking it backwards would
  // give y, a, z, k. The answers must still be k, z, a, y at every limit.
  EXPECT_EQ(answers(reopened), before);
}

TEST_F(Episodes, DamagedRowAndParameterCount) {
  learnlog::insert_episode(ledger_, ep("good", Space::team, "1"), false, std::nullopt);
  // Valid JSON that lacks fields an episode needs, put in by plain SQL because the regular insert
  // writes whole episodes.
  ledger_.db().execute(
      "INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES ('bad', 'team', 'a', '2', "
      "'{\"uuid\":\"bad\"}', 'local')");
  // A list that meets the damaged row fails as a whole and does not quietly leave the row out.
  // Fetching another episode by its uuid does not read that row and still works.
  EXPECT_TRUE(error_of([&] { ledger::episodes_in_space(ledger_, std::nullopt); }).starts_with("missing field `author`"));
  EXPECT_TRUE(ledger::episode_by_uuid(ledger_, "good").has_value());
  // in_space has one placeholder and gets no value. SQLite would treat an unbound placeholder as
  // NULL and simply match nothing, so the count is checked and the call fails instead.
  EXPECT_EQ(error_of([&] { ledger::query_episodes(ledger_, ledger::EpisodeWhere::in_space); }),
            "wrong number of parameters: the statement takes 1, 0 given");
}

TEST_F(Episodes, IngestState) {
  learnlog::insert_episode(ledger_, ep("a", Space::team, "1"), false, std::nullopt);
  insert_episode(ledger_, ep("b", Space::team, "2"), false, std::nullopt);
  insert_episode(ledger_, ep("c", Space::team, "3"), false, std::nullopt);
  // Marking an episode as attempted also stores the time of the attempt, read back below as a text
  // of twenty characters.
  ledger::set_ingest_state(ledger_, "a", ledger::IngestState::attempted);
  std::string stamped = one_text(ledger_, "SELECT ingest_at FROM episodes WHERE uuid = 'a'");
  EXPECT_EQ(stamped.size(), 20u);
  set_ingest_state(ledger_, "a", ledger::IngestState::done);
  // The later change to "done" is expected to leave the time of the attempt in place.
  EXPECT_EQ(one_text(ledger_, "SELECT ingest || ingest_at FROM episodes WHERE uuid = 'a'"), "done" + stamped);
  set_ingest_state(ledger_, "nope", ledger::IngestState::done);
  // Two values that are not exact state names, a capitalised one and an empty one. Both are read
  // as pending below, so such a row stays in the queue and is not lost or reported as an error.
  ledger_.db().execute("UPDATE episodes SET ingest = 'Attempted' WHERE uuid = 'b'");
  ledger_.db().execute("UPDATE episodes SET ingest = '' WHERE uuid = 'c'");
  auto queue = ledger::ingest_queue(ledger_);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].episode.uuid, "b");
  EXPECT_EQ(queue[0].state, ledger::IngestState::pending);
  EXPECT_EQ(queue[1].state, ledger::IngestState::pending);
  EXPECT_EQ(queue[1].ingest_at, std::nullopt);
  set_ingest_state(ledger_, "b", ledger::IngestState::attempted);
  EXPECT_EQ(ingest_queue(ledger_)[0].state, ledger::IngestState::attempted);
}

class Search : public LedgerTest {};

TEST_F(Search, Vectors) {
  std::vector<float> v(384);
  // Steps of 0.5 from -3.25 are exact in binary, so the stored value can be compared with == and
  // needs no tolerance.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f - 3.25f;
  Episode e = ep("e", Space::team, "1");
  // The episode itself was not inserted. Storing a vector needs its uuid and text but no row in
  // episodes, which the search tests further down make use of.
  ledger::store_vector(ledger_, e, v);
  Stmt st(ledger_.db(), "SELECT vec FROM vectors");
  ASSERT_TRUE(st.step());
  auto blob = st.blob(0);
  // 384 floats of four bytes each.
  ASSERT_EQ(blob.size(), 1536u);
  float first;
  // Puts the bytes together from the lowest up, which fixes the stored form as little-endian
  // whatever the machine uses. The top byte is widened first because shifting an int into its sign
  // bit is to be avoided.
  uint32_t bits = blob[0] | (blob[1] << 8) | (blob[2] << 16) | (uint32_t{blob[3]} << 24);
  std::memcpy(&first, &bits, 4);
  EXPECT_EQ(first, -3.25f);

  std::vector<float> w(384, 1.0f);
  // The second store under one uuid replaces the first in both tables. Without that the episode
  // would turn up twice among the vectors and again in the word search.
  store_vector(ledger_, e, w);
  auto all = ledger::all_vectors(ledger_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].second, w);
  EXPECT_EQ(one_text(ledger_, "SELECT COUNT(*) || '' FROM episodes_fts"), "1");

  // 1537 bytes hold 384 floats and one byte over, which is ignored. Three bytes do not make a
  // single float and give an empty vector, not an error.
  std::vector<unsigned char> odd(1537, 0);
  EXPECT_EQ(ledger::decode_vector(odd.data(), odd.size()).size(), 384u);
  EXPECT_TRUE(ledger::decode_vector(odd.data(), 3).empty());
  ledger_.db().execute("DELETE FROM vectors");
  EXPECT_TRUE(all_vectors(ledger_).empty());
  // A text where a blob belongs. Reading it has to fail, since its characters taken as bytes would
  // decode to one meaningless number.
  ledger_.db().execute("INSERT INTO vectors (uuid, vec) VALUES ('t', 'text')");
  EXPECT_NE(error_of([&] { all_vectors(ledger_); }), qb::testing::kNoError);
}

TEST_F(Search, EpisodesWithoutVectorAreFoundByUuid) {
  // Episodes b, d and f; each case stores vectors for some uuids (orphans included: a vector
  // whose episode is gone covers no other episode).
  for (const char* uuid : {"b", "d", "f"}) learnlog::insert_episode(ledger_, ep(uuid, Space::team, "1"), false, std::nullopt);
  struct Case {
    std::vector<std::string> vectors;
    bool missing;
  };
  // Each list is in ascending uuid order, and has_episodes_outside is tried with no other order
  // here.
  const std::vector<Case> cases = {
      {{}, true},
      {{"b", "d", "f"}, false},
      {{"d", "f"}, true},                 // the first
      {{"b", "f"}, true},                 // one in the middle
      {{"b", "d"}, true},                 // the last
      {{"a", "b", "c", "d", "e", "f", "g"}, false},  // orphans around every episode
      {{"a", "c", "d", "e", "f"}, true},  // orphans in the missing one's place
      {{"b", "d", "e"}, true},            // an orphan where the last one should be
  };
  for (const Case& c : cases) {
    // The first two cases find the table already empty. From the third on this removes vectors of
    // stored episodes, which ends the kept record until the next open, so these answers come from
    // comparing the uuids themselves.
    ledger_.db().execute("DELETE FROM vectors");
    for (const std::string& uuid : c.vectors)
      ledger_.db().execute("INSERT INTO vectors (uuid, vec) VALUES (?1, zeroblob(8))", {uuid});
    EXPECT_EQ(ledger::has_episodes_without_vector(ledger_), c.missing) << fmt::format("{}", fmt::join(c.vectors, ","));
    // The same question against a list in memory.
    EXPECT_EQ(ledger::has_episodes_outside(ledger_, c.vectors), c.missing) << fmt::format("{}", fmt::join(c.vectors, ","));
  }
  // The vectors of the last case are still there. With no episodes left nothing can lack a vector,
  // so both questions are answered with false, the second even for an empty list.
  ledger_.db().execute("DELETE FROM episodes");
  EXPECT_FALSE(ledger::has_episodes_without_vector(ledger_));
  EXPECT_FALSE(ledger::has_episodes_outside(ledger_, {}));
}

// The ledger's record of episodes that may lack a vector, beside what the tables say.
std::vector<std::string> on_record(ledger::Ledger& l) {
  return sqlite::query_rows(l.db(), "SELECT uuid FROM episodes_without_vector ORDER BY uuid", {}, sqlite::first_text);
}
// Works the answer out from the two tables without touching the record, to have something
// independent to check it against. Rows without a uuid are skipped, as no vector could be matched
// to them.
std::vector<std::string> without_vector(ledger::Ledger& l) {
  return sqlite::query_rows(l.db(),
                            "SELECT uuid FROM episodes AS e WHERE uuid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                            "vectors AS v WHERE v.uuid = e.uuid) ORDER BY uuid",
                            {}, sqlite::first_text);
}

// Every way episodes and vectors are written, by this program and by another one: the record
// holds every episode without a vector, and after the program's own writes nothing else. A
// change that could take an episode's vector away unseen leaves no record (the uuids are walked)
// until the next open makes it again from the tables.
TEST_F(Search, TheRecordOfEpisodesWithoutAVectorFollowsEveryWriter) {
  const Episode r1 = ep("r1", Space::team, "2025-01-01T00:00:00Z");
  const Episode a = ep("a", Space::private_, "2025-01-02T00:00:00Z");
  const Episode t = ep("t", Space::team, "2025-01-03T00:00:00Z");
  const Episode p = ep("p", Space::team, "2025-01-04T00:00:00Z");
  std::optional<ledger::Ledger> reopened;
  // Looks up the current connection at each call: the fixture's own until the first reopening,
  // then the reopened one. The steps go through it because a reference kept from earlier would
  // dangle after a reopening.
  auto db = [&]() -> ledger::Ledger& { return reopened ? *reopened : ledger_; };
  // Writes from a separate sqlite3 process. The record can follow such writes because the triggers
  // that keep it are stored in the ledger file and run for whichever program writes.
  auto shell = [&](const std::string& sql) {
    auto run = qb::testing::run_process({"sqlite3", (dir_ / "ledger.db").string(), sql});
    ASSERT_EQ(run.status, 0) << run.err;
  };
  auto sql = [&](const std::string& statement) { db().db().exec(statement); };
  // Closes the reopened connection, if there is one, before making the next, so the schema step of
  // open_ledger runs again and has its chance to rebuild the record.
  auto next_open = [&] {
    reopened.reset();
    reopened.emplace(ledger::open_ledger(dir_ / "ledger.db"));
  };
  using Strings = std::vector<std::string>;
  struct Step {
    std::string what;
    std::function<void()> write;
    // An empty list and no value mean different things: the first is a record that names nobody,
    // the second that there is no record to rely on.
    std::optional<Strings> record;  // nothing: no record kept
  };
  // The steps build on one another and share one ledger, so moving or removing one changes what
  // the later ones expect. The writes are held as functions, since nothing may run while the list
  // is being put together.
  const std::vector<Step> steps = {
      {"a restore into the empty ledger",
       [&] {
         sqlite::Transaction tx(db().db(), sqlite::TxMode::write);
         ledger::DeferredIndexes deferred(db());
         ASSERT_TRUE(deferred.into_empty());
         EXPECT_TRUE(learnlog::insert_episode_into_empty(db(), r1, learnlog::episode_rows(r1), true));
         deferred.build();
         tx.commit();
       },
       Strings{"r1"}},
      {"a learning of this device", [&] { insert_episode(db(), a, false, std::nullopt); }, Strings{"a", "r1"}},
      {"a team copy", [&] { insert_episode(db(), t, true, std::nullopt); }, Strings{"a", "r1", "t"}},
      {"the team copy again", [&] { insert_episode(db(), t, true, std::nullopt); }, Strings{"a", "r1", "t"}},
      {"rows built beforehand",
       [&] { learnlog::insert_episode(db(), p, learnlog::episode_rows(p), true, std::nullopt); },
       Strings{"a", "p", "r1", "t"}},
      {"a vector stored", [&] { ledger::store_vector(db(), a, {1.0f}); }, Strings{"p", "r1", "t"}},
      {"the vector stored again", [&] { ledger::store_vector(db(), a, {2.0f}); }, Strings{"p", "r1", "t"}},
      {"the other vectors stored",
       [&] {
         for (const Episode* e : {&r1, &t, &p}) ledger::store_vector(db(), *e, {1.0f});
       },
       Strings{}},
      {"an episode stored by another program",
       [&] {
         // The JSON is a mere "{}", which is enough here: the record goes by the uuid column, and
         // this test does not read the episodes back.
         shell("INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES ('o', 'team', 'bo', '5', "
               "'{}', 'pulled')");
       },
       Strings{"o"}},
      {"a vector stored by another program", [&] { shell("INSERT INTO vectors (uuid, vec) VALUES ('o', zeroblob(8))"); },
       Strings{}},
      {"an episode without a uuid", [&] { sql("INSERT INTO episodes (space, author, created_at, json, origin) VALUES ('team', 'bo', '6', '{}', 'local')"); },
       Strings{}},
      {"an episode deleted", [&] { sql("DELETE FROM episodes WHERE uuid IS NULL"); }, Strings{}},
      {"an episode replaced under its uuid",
       [&] {
         // Replaces r1 by a copy of itself. Its vector is not touched, so r1 must not be put on
         // the record as if it were a new episode.
         sql("INSERT OR REPLACE INTO episodes (uuid, space, author, created_at, json, origin) SELECT uuid, space, "
             "author, created_at, json, origin FROM episodes WHERE uuid = 'r1'");
       },
       Strings{}},
      {"a vector changed in place", [&] { sql("UPDATE vectors SET vec = zeroblob(16) WHERE uuid = 't'"); }, Strings{}},
      {"a vector deleted by another program", [&] { shell("DELETE FROM vectors WHERE uuid = 't'"); }, std::nullopt},
      {"the next open", next_open, Strings{"t"}},
      {"an episode without a vector deleted", [&] { sql("DELETE FROM episodes WHERE uuid = 't'"); }, Strings{}},
      {"a vector replaced by its rowid",
       [&] {
         // The clash is on the row number and not on the uuid: the statement names just "orphan",
         // yet p's vector is gone. SQLite runs delete triggers for a replaced row only when
         // recursive triggers are switched on, so this case cannot be left to the ordinary delete
         // trigger.
         sql("INSERT OR REPLACE INTO vectors (rowid, uuid, vec) VALUES ((SELECT rowid FROM vectors WHERE uuid = 'p'), "
             "'orphan', zeroblob(8))");
       },
       std::nullopt},
      {"the next open", next_open, Strings{"p"}},
      {"its vector stored again", [&] { ledger::store_vector(db(), p, {1.0f}); }, Strings{}},
      {"a vector renamed", [&] { sql("UPDATE vectors SET uuid = 'elsewhere' WHERE uuid = 'a'"); }, std::nullopt},
      {"the next open", next_open, Strings{"a"}},
      {"a vector moved onto another one's rowid",
       [&] {
         // Moves the vector "elsewhere" onto r1's row number and thereby pushes r1's vector out.
         // The next open finds two episodes without one: a, whose vector was renamed to
         // "elsewhere" before, and r1.
         sql("UPDATE OR REPLACE vectors SET rowid = (SELECT rowid FROM vectors WHERE uuid = 'r1') WHERE uuid = "
             "'elsewhere'");
       },
       std::nullopt},
      {"the next open", next_open, Strings{"a", "r1"}},
      {"an episode renamed", [&] { sql("UPDATE episodes SET uuid = 'a2' WHERE uuid = 'a'"); }, std::nullopt},
      {"the next open", next_open, Strings{"a2", "r1"}},
      {"the vectors stored",
       [&] {
         ledger::store_vector(db(), ep("a2", Space::private_, "2025-01-02T00:00:00Z"), {1.0f});
         ledger::store_vector(db(), r1, {1.0f});
       },
       Strings{}},
  };
  for (const Step& step : steps) {
    step.write();
    // Taken afresh after each write, so both ways of answering are held against the tables as they
    // are now.
    const Strings missing = without_vector(db());
    // The mark in meta says whether the record may be relied on. It has to vanish with a change
    // the record cannot follow, or a list that is out of date would be believed.
    EXPECT_EQ(ledger::meta_get(db(), "episodes_without_vector_kept").has_value(), step.record.has_value()) << step.what;
    if (step.record) {
      EXPECT_EQ(on_record(db()), *step.record) << step.what;
    }
    // True needs both a kept record and an empty one. False therefore does not prove that a vector
    // is missing, since it is also the answer when no record is kept.
    EXPECT_EQ(ledger::every_episode_has_vector_on_record(db()), step.record && step.record->empty()) << step.what;
    // This question has to be answered correctly with or without the record. After another program
    // deletes t's vector there is no record, and the answer must still be that an episode lacks
    // one.
    EXPECT_EQ(ledger::has_episodes_without_vector(db()), !missing.empty()) << step.what;
  }
}

// A ledger from before the record gets it at its next open, with the episodes it holds then,
// and keeps it up from there; its rows stay as they were.
TEST(LedgerOpen, AnOlderLedgerGetsTheRecordOfEpisodesWithoutAVector) {
  qb::testing::TempDir dir;
  const auto path = dir / "ledger.db";
  // Leaves out the record's own mark, the one row of meta that the next open is expected to add.
  const std::string rows_sql =
      "SELECT group_concat(r, char(10)) FROM (SELECT uuid || '|' || json AS r FROM episodes UNION ALL SELECT uuid || "
      "'|' || hex(vec) FROM vectors UNION ALL SELECT id FROM events UNION ALL SELECT k || '|' || v FROM meta WHERE k <> "
      "'episodes_without_vector_kept' ORDER BY r)";
  std::string before;
  {
    ledger::Ledger old = ledger::open_ledger(path);
    // Stores b as pulled and the other two as local, so the filled record is shown to cover both
    // origins.
    for (const char* uuid : {"c", "b", "a"}) insert_episode(old, ep(uuid, Space::team, "1"), uuid[0] == 'b', std::nullopt);
    ledger::store_vector(old, ep("a", Space::team, "1"), {1.0f});
    ledger::store_vector(old, ep("c", Space::team, "1"), {2.0f});
    // A vector whose episode does not exist. It must not keep another episode off the record when
    // the record is filled.
    old.db().execute("INSERT INTO vectors (uuid, vec) VALUES ('orphan', zeroblob(4))");
    // As the ledger was before: neither the table, nor its triggers, nor its mark.
    old.db().exec(
        "DROP TABLE episodes_without_vector; DROP TRIGGER episode_added; DROP TRIGGER episode_removed; DROP TRIGGER "
        "episode_renamed; DROP TRIGGER vector_added; DROP TRIGGER vector_replacing_another; DROP TRIGGER "
        "vector_moved; DROP TRIGGER vector_removed; DELETE FROM meta WHERE k = 'episodes_without_vector_kept'");
    // Written after the triggers are gone, so nothing notes d at this point. It can reach the
    // record only by being found in the tables at the next open.
    old.db().execute("INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES "
                     "('d', 'team', 'ann', '2', '{}', 'local')");
    before = one_text(old, rows_sql);
  }
  ledger::Ledger l = ledger::open_ledger(path);
  // a and c have vectors. b was stored without one, and d came in while nothing was keeping count.
  EXPECT_EQ(on_record(l), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(ledger::meta_get(l, "episodes_without_vector_kept"), "1");
  EXPECT_EQ(one_text(l, rows_sql), before);
  EXPECT_FALSE(ledger::every_episode_has_vector_on_record(l));
  // Kept up from here on.
  insert_episode(l, ep("e", Space::private_, "3"), false, std::nullopt);
  ledger::store_vector(l, ep("b", Space::team, "1"), {3.0f});
  ledger::store_vector(l, ep("d", Space::team, "2"), {3.0f});
  // The triggers are back at work: storing vectors took b and d off, and inserting e put it on.
  EXPECT_EQ(on_record(l), std::vector<std::string>{"e"});
  ledger::store_vector(l, ep("e", Space::private_, "3"), {3.0f});
  EXPECT_TRUE(ledger::every_episode_has_vector_on_record(l));
  // A later open fills nothing again.
  ledger::Ledger again = ledger::open_ledger(path);
  EXPECT_TRUE(on_record(again).empty());
  EXPECT_EQ(one_text(again, "PRAGMA integrity_check"), "ok");
}

TEST_F(Search, VectorTableReadAfterOtherStatements) {
  // Stored out of uuid order; the third is longer than the first, outgrowing the block sized
  // from the first row.
  auto vec = [](size_t n, float at) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = at + static_cast<float>(i);
    return v;
  };
  // The row for b takes 256 bytes where the first, c, takes 16. The table must come out in uuid
  // order with each row at its own length.
  const std::vector<std::pair<std::string, std::vector<float>>> stored = {
      {"c", vec(4, 1)}, {"a", vec(4, 10)}, {"b", vec(64, 100)}, {"d", vec(4, 1000)}};
  for (const auto& [uuid, v] : stored)
    ledger_.db().execute("INSERT INTO vectors (uuid, vec) VALUES (?1, ?2)", {uuid, sqlite::Blob(ledger::encode_vector(v))});

  {
    ledger::VectorTableReader dropped(ledger_);  // never read: its block is let go
  }
  // Holds one view of the database from the making of the reader to its read, with another
  // statement in between.
  sqlite::Transaction reading(ledger_.db(), sqlite::TxMode::read);
  ledger::VectorTableReader reader(ledger_);
  // Runs a search on the same connection while the reader is pending. It finds nothing because the
  // vectors went in by plain SQL, which fills no row of the full-text table.
  EXPECT_TRUE(ledger::fts_match(ledger_, "learning", " OR ", 5).empty());
  ledger::VectorTable table = reader.read();
  // Ends the transaction before the table is looked at, so the rows must stay readable without it.
  reading.commit();
  ASSERT_EQ(table.uuids, (std::vector<std::string>{"a", "b", "c", "d"}));
  for (size_t i = 0; i < table.uuids.size(); ++i) {
    const auto& want = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.first == table.uuids[i]; })->second;
    EXPECT_EQ(std::vector<float>(table.rows[i].begin(), table.rows[i].end()), want) << table.uuids[i];
  }
  // Gives the position in the sorted table, which is also the index into rows: c is third, so 2.
  EXPECT_EQ(table.find("c"), std::optional<size_t>(2));
  EXPECT_EQ(table.find("e"), std::nullopt);

  ledger_.db().execute("DELETE FROM vectors");
  ledger::VectorTable empty = ledger::vector_table(ledger_);
  EXPECT_TRUE(empty.uuids.empty());
  EXPECT_TRUE(empty.rows.empty());
}

TEST_F(Search, FullTextQuoting) {
  // Puts quotes around each word, which makes it a plain term for the full-text engine, and sets
  // the joiner between them.
  EXPECT_EQ(ledger::fts_query("npm test fails on CI", " OR "), R"("npm" OR "test" OR "fails" OR "on" OR "CI")");
  // An underscore belongs to a word, while a hyphen separates two.
  EXPECT_EQ(ledger::fts_query("foo_bar-baz", " AND "), R"("foo_bar" AND "baz")");
  // Letters and digits that stand alone are dropped, as is punctuation. What is left is no word at
  // all, and the query is empty.
  EXPECT_EQ(ledger::fts_query("a b 1 2 ! ?", " OR "), "");
  // A single character too, but two bytes long in UTF-8, and it is kept where a one-byte word is
  // dropped.
  EXPECT_EQ(ledger::fts_query("\u00e9", " OR "), "\"\u00e9\"");
  // NEAR and AND are operators of the query language when bare, and ordinary words inside quotes.
  // The lone x, y and z fall away, as do the brackets, the colon and the star.
  EXPECT_EQ(ledger::fts_query("x NEAR(\"y\" z) AND col:val*", " OR "), R"("NEAR" OR "AND" OR "col" OR "val")");
  // Repeated words are not merged, and digits of other scripts count as parts of words.
  EXPECT_EQ(ledger::fts_query("test test \u0663\u0664", " OR "), "\"test\" OR \"test\" OR \"\u0663\u0664\"");

  Episode a = ep("a", Space::team, "1");
  a.text = "npm test fails on CI because the cache is stale";
  Episode b = ep("b", Space::team, "2");
  b.text = "the cache of npm is fine";
  Episode c = ep("c", Space::team, "3");
  c.text = "unrelated note";
  c.why = "npm broke";
  for (auto* e : {&a, &b, &c}) ledger::store_vector(ledger_, *e, {1.0f});

  // c has "npm" but not "cache", so AND leaves it out. b comes before a because bm25 favours the
  // shorter text when both contain the words.
  EXPECT_EQ(ledger::fts_match(ledger_, "npm cache", " AND ", 50), (std::vector<std::string>{"b", "a"}));
  // "stale" occurs in a alone, which puts a in front. The order of the other two is left open, so
  // the results are compared as a set.
  auto any = ledger::fts_match(ledger_, "npm cache stale", " OR ", 50);
  EXPECT_EQ(std::set<std::string>(any.begin(), any.end()), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(any.front(), "a");
  EXPECT_EQ(fts_match(ledger_, "npm", " OR ", 2).size(), 2u);
  // The word stands in the reason of c and not in its text, so both fields are searched.
  EXPECT_EQ(fts_match(ledger_, "broke", " OR ", 50), (std::vector<std::string>{"c"}));
  // Equal scores come in the order stored, not by uuid, also where the limit cuts them.
  for (const char* uuid : {"x", "q", "g"}) {
    Episode same = ep(uuid, Space::team, "4");
    same.text = "flaky docker build";
    ledger::store_vector(ledger_, same, {1.0f});
  }
  EXPECT_EQ(fts_match(ledger_, "docker", " OR ", 50), (std::vector<std::string>{"x", "q", "g"}));
  EXPECT_EQ(fts_match(ledger_, "flaky build", " AND ", 2), (std::vector<std::string>{"x", "q"}));
  // Query syntax in the text is only ever words.
  EXPECT_EQ(fts_match(ledger_, "uuid:a OR \"", " OR ", 50), std::vector<std::string>{});
  // With no words to look for there is nothing to match, and the answer is an empty list and not a
  // syntax error.
  EXPECT_TRUE(fts_match(ledger_, "!!", " OR ", 50).empty());
  learnlog::insert_episode(ledger_, a, false, std::nullopt);
  insert_episode(ledger_, ep("d", Space::team, "4"), false, std::nullopt);
  // a has had a vector since the start of the test and gains its row just now. b and c have
  // vectors but no row in episodes, so d is the one episode without a vector.
  EXPECT_EQ(uuids(ledger::query_episodes(ledger_, ledger::EpisodeWhere::without_vector)), std::vector<std::string>{"d"});
}

// The word search's own ranking orders as bm25() does, on notes like an agent's and prompts
// like an agent's, where common words match most rows and rare ones a few; some rows were
// stored again, which leaves gaps in the row numbers.
TEST_F(Search, WordSearchRanksAsBm25) {
  const char* tools[] = {"npm", "cargo", "pytest", "docker", "git", "make", "webpack", "node"};
  const char* problems[] = {"fails on CI", "hangs after the upgrade", "reports a stale cache",
                            "cannot find the config file", "runs out of memory"};
  const char* fixes[] = {"clear the cache folder and run it again", "pin the version in the lockfile",
                         "run it from the repository root", "raise the memory limit"};
  std::vector<Episode> stored;
  for (int i = 0; i < 400; ++i) {
    Episode e = ep("u" + std::to_string(1000 + i), Space::team, "1");
    // Different steps through the lists mix tools, problems and fixes. For i = 9 the picks are 1,
    // 63 % 5 = 3 and 27 % 4 = 3, which gives "When cargo cannot find the config file, raise the
    // memory limit then check the cache again." The ending added to one in nine varies the length,
    // which bm25 takes into account.
    e.text = std::string("When ") + tools[i % 8] + " " + problems[i * 7 % 5] + ", " + fixes[i * 3 % 4] +
             (i % 9 ? "" : " then check the cache again") + ".";
    ledger::store_vector(ledger_, e, {1.0f});
    stored.push_back(e);
  }
  // Stores 31 of the 400 again, from row 0 to row 390 in steps of 13.
  for (int i = 0; i < 400; i += 13) ledger::store_vector(ledger_, stored[static_cast<size_t>(i)], {1.0f});

  // Chosen for how many rows they match: "webpack" is in 50, exactly the limit, "cache" in well
  // over that, so the limit cuts through equal scores, and "zebra" in none.
  const char* prompts[] = {"npm test fails on CI after upgrading node, the cache looks stale",
                           "docker build hangs after the upgrade", "cache", "webpack", "zebra", "pin the version"};
  for (const char* prompt : prompts) {
    for (const char* joiner : {" OR ", " AND "}) {
      // The yardstick sends the same quoted query to SQLite's own bm25(), with the same limit.
      std::vector<std::string> by_bm25 = sqlite::query_rows(
          ledger_.db(), "SELECT uuid FROM episodes_fts WHERE episodes_fts MATCH ?1 ORDER BY bm25(episodes_fts) LIMIT 50",
          {ledger::fts_query(prompt, joiner)}, sqlite::first_text);
      // Compared as lists, so rows with equal scores have to come in the same order too, not just
      // the same set of rows.
      EXPECT_EQ(ledger::fts_match(ledger_, prompt, joiner, 50), by_bm25) << prompt << joiner;
    }
  }
}

}  // namespace
}  // namespace qb::memory::test
