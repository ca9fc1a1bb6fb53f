// Opening the task store: schema creation, migrations from every older version, refusal of
// newer files, connection settings, opening by several at once, and the shared exists operation.
#include <sqlite3.h>

#include <latch>
#include <thread>

#include "core/store/replica_rows.hpp"
#include "core/store/store_fixture.hpp"
#include "platform/sqlite/vec.hpp"

namespace qb::core::store {
namespace {

using qb::testing::run_process;
using qb::testing::TempDir;

// The schema as SQLite records it: every table, index, trigger and virtual table.
std::vector<std::string> schema_of(sqlite::Db& db) {
  sqlite::Stmt q(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  std::vector<std::string> out;
  while (q.step()) out.push_back(q.text(0));
  return out;
}

sqlite::Db raw(const std::filesystem::path& path) {
  sqlite::Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite::enable_vec(db);
  return db;
}

// A file at `version`, made with the scripts of that time, holding rows of every table that
// version has.
void make_fixture(const std::filesystem::path& path, int version) {
  sqlite::Db db = raw(path);
  auto scripts = schema_scripts();
  for (int v = 1; v <= version; ++v) db.exec(std::string(scripts[v - 1]));
  const char* t = "'2026-03-01 09:30:05+00:00'";
  if (version >= 1) {
    db.exec(fmt::format("INSERT INTO goals (id, title, status, created_at, updated_at) VALUES ('g1', 'Old goal', 'planned', {0}, {0})", t));
    db.exec(fmt::format("INSERT INTO tasks (id, goal_id, title, status, position, created_at, updated_at) "
                        "VALUES ('t1', 'g1', 'Old task', 'todo', 0, {0}, {0}), ('t2', 'g1', 'Other', 'todo', 1, {0}, {0})", t));
    db.exec("INSERT INTO task_deps VALUES ('t2', 't1')");
    db.exec("INSERT INTO criteria (task_id, position, text) VALUES ('t1', 0, 'it works')");
    db.exec(fmt::format("INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES ('t1', 'fail', 'a', {0}), ('t1', 'fail', 'b', {0})", t));
    db.exec(fmt::format("INSERT INTO llm_calls (purpose, backend, model, ok, duration_ms, created_at) VALUES ('plan', 'local', 'm', 1, 5, {})", t));
  }
  if (version >= 2) {
    db.exec(fmt::format("INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, created_at, updated_at) "
                        "VALUES ('p1', 'tests fail', 'read the log', 'global', 0.5, 'pending', 'learned', {0}, {0}, {0})", t));
    db.exec(fmt::format("INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, created_at) "
                        "VALUES ('task', 'g1', 't1', 'pass', 'first summary', {0}), ('task', 'g1', 't1', 'fail', 'second summary', {0})", t));
  }
  if (version >= 3)
    db.exec(fmt::format("INSERT INTO test_runs (id, url, verify, name, status, task_id, outcome, created_at) "
                        "VALUES ('r1', 'http://x', 'v', 'n', 'pass', 't1', '{{}}', {})", t));
  if (version >= 4) db.exec("INSERT INTO sync_peers (id, addr) VALUES ('peer', '{}')");
  db.exec(fmt::format("PRAGMA user_version = {}", version));
}

TEST(StoreOpen, FreshFolderGetsFullSchemaInWal) {
  TempDir dir;
  auto path = dir / "a" / "b" / "quillbarrow.db";
  Store store = Store::open(path);
  ASSERT_TRUE(std::filesystem::exists(path));
  sqlite::Db file = qb::testing::open_store_file(path);

  std::vector<std::string> names =
      sqlite::query_rows(file,
                         "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                         "AND name NOT LIKE '%\\_vec\\_%' ESCAPE '\\' ORDER BY type, name",
                         {}, sqlite::first_text);
  std::vector<std::string> expected = {
      "index attempts_task", "index attempts_uid", "index episodes_uid", "index episodes_unreflected",
      "index llm_calls_route", "index tasks_goal", "index tasks_goal_status", "index tasks_parent",
      "index test_runs_created",
      "table attempts", "table criteria", "table episode_vec", "table episodes", "table goal_patterns",
      "table goal_templates", "table goals", "table llm_calls", "table pattern_vec", "table patterns",
      "table plan_templates", "table replica_mark", "table replica_pending", "table sync_peers",
      "table task_deps", "table tasks", "table test_runs",
      "trigger attempts_uid", "trigger episodes_uid"};
  EXPECT_EQ(names, expected);

  // A second witness: the sqlite3 program reads the same settings from the file.
  auto r = run_process({"sqlite3", path.string(), "PRAGMA user_version; PRAGMA journal_mode;"});
  EXPECT_EQ(r.out, "9\nwal\n") << r.err;
  // The store's connection enforces foreign keys: a link to a pattern that does not exist is refused.
  Goal g = store.add_goal("g", "", {});
  EXPECT_EQ(error_of([&] { store.link_goal_patterns(g.id, {"no-such-pattern"}); }), "FOREIGN KEY constraint failed");

  // The vector tables work: a nearest-neighbour query over a stored vector.
  std::vector<float> v(384, 0.0f);
  v[0] = 1.0f;
  sqlite::Blob blob(reinterpret_cast<const unsigned char*>(v.data()),
                    reinterpret_cast<const unsigned char*>(v.data() + v.size()));
  file.execute("INSERT INTO pattern_vec (rowid, embedding) VALUES (?1, ?2)", {int64_t{7}, blob});
  sqlite::Stmt knn(file, "SELECT rowid FROM pattern_vec WHERE embedding MATCH ?1 AND k = ?2");
  knn.bind_all({blob, 1});
  ASSERT_TRUE(knn.step());
  EXPECT_EQ(knn.int64(0), 7);
}

// Closing does not fold the WAL into the file; commits stay durable in the WAL, other
// processes see them, and an open that finds the WAL past its size folds it in and empties it.
TEST(StoreOpen, ClosingLeavesCommitsInASmallWal) {
  TempDir dir;
  auto path = dir / "quillbarrow.db";
  const std::filesystem::path wal = path.string() + "-wal";
  const uintmax_t bound = kWalFoldBytes + 16 * (4096 + 24);
  uintmax_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    {
      Store store = Store::open(path);
      store.add_goal("Goal " + std::to_string(i), "", {});
    }
    largest = std::max(largest, std::filesystem::file_size(wal));
  }
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  EXPECT_GT(largest, kWalFoldBytes / 2);
  EXPECT_LE(largest, bound);
  auto r = run_process({"sqlite3", path.string(), "SELECT count(*) FROM goals"});
  EXPECT_EQ(r.out, "200\n") << r.err;
}

TEST(StoreOpen, ReopeningRunsNoScriptAndKeepsData) {
  TempDir dir;
  auto path = dir / "quillbarrow.db";
  std::string goal_id;
  {
    Store store = Store::open(path);
    goal_id = store.add_goal("Keep me", "", {}).id;
  }
  Store store = Store::open(path);
  EXPECT_EQ(store.goal(goal_id).title, "Keep me");
  sqlite::Db file = qb::testing::open_store_file(path);
  sqlite::Stmt v(file, "PRAGMA user_version");
  EXPECT_EQ(v.one_int64(), 9);
}

TEST(StoreOpen, EveryOlderVersionMigratesWithRowsIntact) {
  TempDir fresh_dir;
  Store fresh = Store::open(fresh_dir / "fresh.db");
  sqlite::Db fresh_file = qb::testing::open_store_file(fresh_dir / "fresh.db");
  std::vector<std::string> fresh_schema = schema_of(fresh_file);

  for (int version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    auto path = dir / "quillbarrow.db";
    make_fixture(path, version);
    Store store = Store::open(path);
    sqlite::Db file = qb::testing::open_store_file(path);
    EXPECT_EQ(schema_of(file), fresh_schema);
    sqlite::Stmt v(file, "PRAGMA user_version");
    EXPECT_EQ(v.one_int64(), 9);
    if (version == 0) continue;

    Goal g = store.goal("g1");
    EXPECT_EQ(g.title, "Old goal");
    EXPECT_EQ(g.status, GoalStatus::planned);
    std::vector<Task> tasks = store.goal_tasks("g1");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].depends_on, std::vector<std::string>{"t1"});
    ASSERT_EQ(tasks[0].criteria.size(), 1u);
    EXPECT_EQ(store.task_attempts("t1").size(), 2u);
    EXPECT_EQ(store.llm_usage().size(), 1u);

    // Attempts (and, from version 2, episodes) carry distinct 16-hex-digit uids.
    sqlite::Stmt uids(file, "SELECT uid FROM attempts UNION ALL SELECT uid FROM episodes");
    std::set<std::string> seen;
    while (uids.step()) {
      std::string uid = uids.text(0);
      EXPECT_EQ(uid.size(), 16u);
      EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos) << uid;
      seen.insert(uid);
    }
    EXPECT_EQ(seen.size(), version >= 2 ? 4u : 2u);
    if (version >= 2) {
      EXPECT_EQ(store.get_pattern("p1").trigger, "tests fail");
    }
    if (version == 2 || version == 3) {
      // Script 4 copied each episode's summary into embed_text.
      sqlite::Stmt e(file, "SELECT COUNT(*) FROM episodes WHERE embed_text = summary");
      EXPECT_EQ(e.one_int64(), 2);
    }
    if (version >= 4) {
      EXPECT_EQ(store.sync_peers().size(), 1u);
    }
  }
}

// replica_pending's rows in order, one text each, with the uid of the attempt noted 'new' shown
// as <uid> (made at random by its trigger).
std::vector<std::string> pending_rows_of(sqlite::Db& db) {
  return sqlite::query_rows(db,
                            "SELECT quote(tbl) || ',' || quote(CASE WHEN k1 = (SELECT uid FROM attempts WHERE notes = 'new') "
                            "THEN '<uid>' ELSE k1 END) || ',' || quote(k2) || ',' || quote(cols) FROM replica_pending "
                            "ORDER BY seq",
                            {}, sqlite::first_text);
}

// The change log's triggers of a file, each as its name and text.
std::vector<std::string> recording_triggers_of(sqlite::Db& db) {
  return sqlite::query_rows(db,
                            "SELECT name || '\n' || sql FROM sqlite_master WHERE type = 'trigger' "
                            "AND name LIKE '%\\_pending\\_%' ESCAPE '\\' ORDER BY name",
                            {}, sqlite::first_text);
}

// A file at version 8 holds the change log's triggers whether or not it ever synced. This build
// keeps them only in a file whose log has started: a store that syncs logs the same rows as
// before, from triggers of the same text, and one that never synced has none to parse.
TEST(StoreOpen, TheChangeLogsTriggersComeWithItsMark) {
  TempDir dir;
  make_fixture(dir / "v8.db", 8);
  sqlite::Db v8 = raw(dir / "v8.db");
  v8.pragma_bool("foreign_keys", true);
  v8.exec("INSERT INTO replica_mark (id, heads) VALUES (1, x'')");
  const std::vector<std::string> triggers = recording_triggers_of(v8);
  ASSERT_EQ(triggers.size(), 27u);

  // Synced before: migrated with its mark. Never synced: migrated, then its log started.
  make_fixture(dir / "synced.db", 8);
  raw(dir / "synced.db").exec("INSERT INTO replica_mark (id, heads) VALUES (1, x'')");
  Store synced = Store::open(dir / "synced.db");
  make_fixture(dir / "unsynced.db", 8);
  Store unsynced = Store::open(dir / "unsynced.db");
  // A second store on the file, which writes before the log starts and after.
  Store beside = Store::open(dir / "unsynced.db");
  sqlite::Db synced_file = qb::testing::open_store_file(dir / "synced.db");
  sqlite::Db unsynced_file = qb::testing::open_store_file(dir / "unsynced.db");
  EXPECT_EQ(recording_triggers_of(synced_file), triggers);
  EXPECT_EQ(recording_triggers_of(unsynced_file), std::vector<std::string>{});
  beside.update_task("t1", std::string("Before the log"), std::nullopt);
  EXPECT_EQ(pending_rows_of(unsynced_file), std::vector<std::string>{});

  start_change_log(unsynced);
  EXPECT_EQ(recording_triggers_of(unsynced_file), triggers);
  start_change_log(unsynced);  // started already: nothing made again
  EXPECT_EQ(recording_triggers_of(unsynced_file), triggers);

  const struct {
    const char* sql;
    std::vector<std::string> logged;
  } writes[] = {
      {"INSERT INTO goals (id, title, status, created_at, updated_at) VALUES ('g2', 'New', 'open', 'x', 'x')",
       {"'goals','g2',NULL,NULL"}},
      {"UPDATE tasks SET title = 'Renamed', status = 'done' WHERE id = 't1'", {"'tasks','t1',NULL,'title,status'"}},
      {"UPDATE tasks SET title = 'Renamed' WHERE id = 't1'", {}},
      {"UPDATE criteria SET position = 3 WHERE task_id = 't1' AND position = 0",
       {"'criteria','t1',3,NULL", "'criteria','t1',0,NULL"}},
      {"UPDATE goals SET id = 'g3' WHERE id = 'g2'", {"'goals','g3',NULL,NULL", "'goals','g2',NULL,NULL"}},
      {"DELETE FROM tasks WHERE id = 't2'", {"'task_deps','t2','t1',NULL", "'tasks','t2',NULL,NULL"}},
      {"INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES ('t1', 'pass', 'new', 'x')",
       {"'attempts',NULL,NULL,NULL", "'attempts','<uid>',NULL,NULL", "'attempts',NULL,NULL,NULL"}},
  };
  std::vector<std::string> expected;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.sql);
    for (sqlite::Db* file : {&v8, &synced_file, &unsynced_file}) file->exec(w.sql);
    expected.insert(expected.end(), w.logged.begin(), w.logged.end());
    EXPECT_EQ(pending_rows_of(v8), expected);
    EXPECT_EQ(pending_rows_of(synced_file), expected);
    EXPECT_EQ(pending_rows_of(unsynced_file), expected);
  }

  // The store that wrote before the triggers were made logs its next write with them.
  beside.update_task("t1", std::string("After the log"), std::nullopt);
  const Goal g = unsynced.add_goal("Stored", "", {});
  expected.insert(expected.end(), {"'tasks','t1',NULL,'title,updated_at'", "'goals','" + g.id + "',NULL,NULL"});
  EXPECT_EQ(pending_rows_of(unsynced_file), expected);
}

// The first import of a store that never exported starts its log with the mark it writes; a write
// rolled back makes neither.
TEST(StoreOpen, AMarkWrittenByAnImportBringsTheTriggersWithIt) {
  TempDir dir;
  Store store = Store::open(dir / "quillbarrow.db");
  sqlite::Db file = qb::testing::open_store_file(dir / "quillbarrow.db");
  const auto marks = [&] { return sqlite::query_one(file, "SELECT count(*) FROM replica_mark", {}, sqlite::first_int64); };
  {
    RowWrite write(store);
    write.set_mark("", 0);
  }
  EXPECT_EQ(marks(), 0);
  EXPECT_EQ(recording_triggers_of(file), std::vector<std::string>{});
  {
    RowWrite write(store);
    write.set_mark("", 0);
    write.commit();
  }
  EXPECT_EQ(marks(), 1);
  EXPECT_EQ(recording_triggers_of(file).size(), 27u);
  const Goal g = store.add_goal("Logged", "", {});
  EXPECT_EQ(pending_rows_of(file), std::vector<std::string>{"'goals','" + g.id + "',NULL,NULL"});
}

TEST(StoreOpen, FailingScriptLeavesTheLastWholeVersion) {
  TempDir dir;
  auto path = dir / "quillbarrow.db";
  make_fixture(path, 3);
  {
    // An object in the way of script 4's last statement, after its column changes have run.
    sqlite::Db db = raw(path);
    db.exec("CREATE TABLE sync_peers (x)");
  }
  EXPECT_EQ(error_chain_of([&] { Store::open(path); }), "opening " + path.string() + ": table sync_peers already exists");

  sqlite::Db db = raw(path);
  sqlite::Stmt v(db, "PRAGMA user_version");
  EXPECT_EQ(v.one_int64(), 3);
  sqlite::Stmt cols(db, "SELECT COUNT(*) FROM pragma_table_info('attempts') WHERE name = 'uid'");
  EXPECT_EQ(cols.one_int64(), 0) << "script 4 was half applied";
  sqlite::Stmt idx(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('attempts_uid', 'episodes_uid')");
  EXPECT_EQ(idx.one_int64(), 0);
}

TEST(StoreOpen, NewerSchemaIsRefusedUntouched) {
  TempDir dir;
  auto path = dir / "quillbarrow.db";
  {
    sqlite::Db db = raw(path);
    db.exec("PRAGMA user_version = 10");
  }
  EXPECT_EQ(error_chain_of([&] { Store::open(path); }),
            "opening " + path.string() + ": database schema v10 is newer than this build supports (v9)");
  auto r = run_process({"sqlite3", path.string(), "PRAGMA user_version; SELECT COUNT(*) FROM sqlite_master;"});
  EXPECT_EQ(r.out, "10\n0\n") << r.err;
}

TEST(StoreOpen, FolderThatCannotBeCreated) {
  TempDir dir;
  qb::testing::write_file(dir / "file", "x");
  try {
    Store::open(dir / "file" / "sub" / "quillbarrow.db");
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "creating " + (dir / "file" / "sub").string());
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

TEST(StoreOpen, ConcurrentFirstOpensAllSucceed) {
  TempDir dir;
  auto path = dir / "quillbarrow.db";
  std::vector<std::string> errors(8);
  // Released together, the openers meet at the switch to WAL and the first migration.
  std::latch start(static_cast<std::ptrdiff_t>(errors.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < errors.size(); ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = error_of([&] { Store::open(path); });
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, qb::testing::kNoError);
  Store store = Store::open(path);
  sqlite::Db file = qb::testing::open_store_file(path);
  sqlite::Stmt v(file, "PRAGMA user_version");
  EXPECT_EQ(v.one_int64(), 9);
}

TEST_F(StoreTest, DeletingAGoalCascadesAndNullsItsHistory) {
  Goal g = add_goal();
  auto tasks = store_.insert_plan(g.id, {new_task("a"), new_task("b", std::nullopt, {"a"})});
  store_.record_attempt(tasks[0].id, Outcome::fail, "");
  file_.execute("INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, "
                 "created_at, updated_at) VALUES ('p1', 't', 'g', 'global', 1, 'approved', 'user', 'x', 'x', 'x')");
  store_.link_goal_patterns(g.id, {"p1"});
  store_.record_template_use(g.id, "tmpl");
  file_.execute("INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, created_at) VALUES "
                 "('task', ?1, ?2, 'pass', 's', 'x')", {g.id, tasks[0].id});
  file_.execute("INSERT INTO test_runs (id, url, verify, name, status, task_id, outcome, created_at) VALUES "
                 "('r', 'u', 'v', 'n', 'pass', ?1, '{}', 'x')", {tasks[0].id});

  EXPECT_EQ(file_.execute("DELETE FROM goals WHERE id = ?1", {g.id}), 1);
  for (const char* table : {"tasks", "task_deps", "criteria", "attempts", "goal_patterns", "goal_templates"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodes WHERE goal_id IS NULL AND task_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM test_runs WHERE task_id IS NULL"), 1);
}

TEST_F(StoreTest, AttemptUidsComeFromTheTriggerAndAreUnique) {
  Goal g = add_goal();
  auto tasks = store_.insert_plan(g.id, {new_task("a")});
  file_.execute("INSERT INTO attempts (task_id, outcome, created_at) VALUES (?1, 'pass', 'x')", {tasks[0].id});
  auto uid = text("SELECT uid FROM attempts");
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->size(), 16u);
  file_.execute("INSERT INTO attempts (task_id, outcome, created_at, uid) VALUES (?1, 'pass', 'x', 'u')", {tasks[0].id});
  EXPECT_EQ(error_of([&] {
              file_.execute("INSERT INTO attempts (task_id, outcome, created_at, uid) VALUES (?1, 'pass', 'x', 'u')",
                             {tasks[0].id});
            }),
            "UNIQUE constraint failed: attempts.uid");
}

TEST_F(StoreTest, ExistsLooksInTheNamedTable) {
  Goal g = add_goal();
  EXPECT_TRUE(store_.exists(Table::goals, g.id));
  EXPECT_FALSE(store_.exists(Table::goals, "nope"));
  EXPECT_FALSE(store_.exists(Table::tasks, g.id));
}

}  // namespace
}  // namespace qb::core::store

namespace qb::core::store {
namespace {

TEST(StoreOpen, UnopenableFiles) {
  TempDir dir;
  // A folder where the file should be: SQLite cannot open it at all.
  std::filesystem::create_directories(dir / "quillbarrow.db");
  try {
    Store::open(dir / "quillbarrow.db");
    FAIL() << "opened a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "opening " + (dir / "quillbarrow.db").string());
    EXPECT_EQ(e.causes().size(), 1u);
  }
  // A file that is no database fails on its first statement, named, and is left as it was.
  qb::testing::write_file(dir / "other.db", std::string(4096, 'x'));
  EXPECT_EQ(error_chain_of([&] { Store::open(dir / "other.db"); }),
            "opening " + (dir / "other.db").string() + ": file is not a database");
  EXPECT_EQ(qb::testing::read_file(dir / "other.db"), std::string(4096, 'x'));
}

}  // namespace
}  // namespace qb::core::store
