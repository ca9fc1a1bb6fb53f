#include "memory/ledger/ledger.hpp"

#include <sqlite3.h>

#include <chrono>

#include <fmt/format.h>

#include "memory/home_files.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/fts5_rank.hpp"

namespace qb::memory::ledger {

namespace {

constexpr std::string_view kScript1 = R"(
CREATE TABLE IF NOT EXISTS episodes (
    uuid TEXT PRIMARY KEY,
    space TEXT NOT NULL,
    author TEXT NOT NULL,
    created_at TEXT NOT NULL,
    project TEXT,
    json TEXT NOT NULL,
    origin TEXT NOT NULL,
    session_id TEXT,
    ingest TEXT NOT NULL DEFAULT 'pending',
    batch TEXT
);
CREATE INDEX IF NOT EXISTS episodes_batch ON episodes(space, origin, batch);
CREATE TABLE IF NOT EXISTS batches (
    uuid TEXT PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    pushed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS seen_objects (
    key TEXT PRIMARY KEY,
    seen_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    transcript TEXT,
    cwd TEXT,
    state TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
    k TEXT PRIMARY KEY,
    v TEXT NOT NULL
);
-- Local search: each episode's embedding and its text for full-text matching, filled lazily.
-- An episode's text never changes, so a row, once written, stays valid.
CREATE TABLE IF NOT EXISTS vectors (
    uuid TEXT PRIMARY KEY,
    vec BLOB NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts USING fts5(uuid UNINDEXED, text);
)";

constexpr std::string_view kScript2 = R"(
CREATE TABLE IF NOT EXISTS research (
    id TEXT PRIMARY KEY,
    session TEXT NOT NULL,
    project TEXT,
    question TEXT NOT NULL,
    queries TEXT NOT NULL,
    sources TEXT NOT NULL,
    conclusion TEXT NOT NULL,
    created_at TEXT NOT NULL,
    vec BLOB
);
CREATE TABLE IF NOT EXISTS research_uses (
    research_id TEXT NOT NULL,
    session TEXT,
    query TEXT NOT NULL,
    mode TEXT NOT NULL,
    at TEXT NOT NULL,
    searched_again INTEGER NOT NULL DEFAULT 0
);
)";

constexpr std::string_view kScript3 = R"(
CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY, -- sha256 of the canonical event
    type TEXT NOT NULL,
    learning TEXT NOT NULL, -- the learning it is about (its learned event's id)
    ref TEXT, -- learned episodes: the episode uuid
    at TEXT NOT NULL,
    scope TEXT NOT NULL,
    json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_learning ON events(learning);
CREATE INDEX IF NOT EXISTS events_ref ON events(ref);
CREATE TABLE IF NOT EXISTS learning_vecs (
    learning TEXT PRIMARY KEY,
    vec BLOB NOT NULL
);
)";

constexpr std::string_view kScript4 = R"(
CREATE TABLE IF NOT EXISTS episode_meta (
    uuid TEXT PRIMARY KEY,
    dup_of TEXT,
    stale TEXT,
    topic TEXT
);
)";

constexpr std::string_view kScript5 = R"(
-- Each time a learning was given to an agent: in recall, or a search result.
CREATE TABLE IF NOT EXISTS episode_uses (
    uuid TEXT NOT NULL,
    via TEXT NOT NULL,
    at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS episode_uses_uuid ON episode_uses(uuid);
)";

constexpr std::string_view kScript6 = R"(
CREATE TABLE IF NOT EXISTS projects (
    name TEXT NOT NULL, -- the folder's name, as episodes carry it
    repo TEXT NOT NULL, -- host/owner/repository
    short TEXT NOT NULL, -- the repository's own name
    PRIMARY KEY (name, repo)
);
)";

// Learned events without an episode (research learnings) are a few among many; the digest
// looks them up on every prompt. Ledgers from before get the index on their next open; a
// program that does not know it just keeps it up to date.
constexpr std::string_view kScript7 = R"(
CREATE INDEX IF NOT EXISTS events_learned_without_ref ON events(id) WHERE type = 'learned' AND ref IS NULL;
)";

// Recall reads a project's newest episodes on every prompt; without this index that means
// reading and sorting every row. Older ledgers get it on their next open.
constexpr std::string_view kScript8 = R"(
CREATE INDEX IF NOT EXISTS episodes_created ON episodes(created_at);
)";

// The hooks look up what was served and graded in a session since its last prompt at every
// prompt and turn end; without this index each look reads the whole log, and a hook's time
// grows with it. Older ledgers get it on their next open.
constexpr std::string_view kScript9 = R"(
CREATE INDEX IF NOT EXISTS events_type_at ON events(type, at);
)";

// Recall reads every vector on every prompt, from a file of them kept beside the ledger
// (vector_cache.hpp). The mark says which state of the table that file must be made from: every
// change of the table but an append gives it a new random value, whichever program makes the
// change, so a file made from the table as it was never matches again. An append (a new uuid,
// with a rowid above every row's) only counts one more in "vectors_appended": a file whose mark
// still matches holds the rows up to its last rowid, and the table's other rows are the ones
// appended since, which the reader takes from SQLite and checks against that count. A REPLACE
// drops the row it replaces without a delete trigger, so the insert trigger looks for it first.
// The mark was once renewed at every insert (vectors_inserted): that trigger goes. Older ledgers
// get the triggers on their next open, and the mark then (see open_ledger).
constexpr std::string_view kScript10 = R"(
DROP TRIGGER IF EXISTS vectors_inserted;
CREATE TRIGGER IF NOT EXISTS vectors_replacing BEFORE INSERT ON vectors
WHEN EXISTS (SELECT 1 FROM vectors WHERE uuid = NEW.uuid OR rowid = NEW.rowid) BEGIN
    INSERT OR REPLACE INTO meta (k, v) VALUES ('vectors_version', lower(hex(randomblob(16))));
END;
CREATE TRIGGER IF NOT EXISTS vectors_appended AFTER INSERT ON vectors BEGIN
    INSERT OR REPLACE INTO meta (k, v) VALUES ('vectors_appended',
        coalesce((SELECT CAST(v AS INTEGER) FROM meta WHERE k = 'vectors_appended'), 0) + 1);
    INSERT OR REPLACE INTO meta (k, v) SELECT 'vectors_version', lower(hex(randomblob(16)))
        WHERE EXISTS (SELECT 1 FROM vectors WHERE rowid > NEW.rowid);
END;
CREATE TRIGGER IF NOT EXISTS vectors_updated AFTER UPDATE ON vectors BEGIN
    INSERT OR REPLACE INTO meta (k, v) VALUES ('vectors_version', lower(hex(randomblob(16))));
END;
CREATE TRIGGER IF NOT EXISTS vectors_deleted AFTER DELETE ON vectors BEGIN
    INSERT OR REPLACE INTO meta (k, v) VALUES ('vectors_version', lower(hex(randomblob(16))));
END;
)";

// Every search first makes sure that every episode has a vector, and walking all their uuids
// for that grows with the ledger. The ledger keeps the uuids of the episodes stored without one
// instead, whichever program writes: an episode's uuid goes in when it is stored without a
// vector, and out once a vector with that uuid is stored or the episode is gone. The record is
// trusted only while meta holds "episodes_without_vector_kept": every other change that could
// take an episode's vector (a vector deleted, renamed or moved to another rowid, a REPLACE that
// drops another uuid's row without a delete trigger, an episode renamed) removes that mark, and
// the next open makes the record again from the tables, in the transaction that puts the mark
// back. The table may hold uuids that no episode has any more (an episode dropped by a REPLACE at
// its rowid), never miss one without a vector: empty and marked, it says that every episode has
// one; otherwise the uuids are walked as before. Run by open_ledger only when the mark is missing: each trigger
// is parsed by every process that opens the ledger, so they are few and short. The table has no
// key (a uuid may be in it twice, and each one goes with the first vector stored under it): a
// trigger's insert takes the conflict rule of the statement that fires it, and no writer's insert
// of an episode may fail over this record.
constexpr std::string_view kScript11 = R"(
CREATE TABLE IF NOT EXISTS episodes_without_vector (uuid TEXT);
CREATE INDEX IF NOT EXISTS episodes_without_vector_uuid ON episodes_without_vector(uuid);
CREATE TRIGGER IF NOT EXISTS episode_added AFTER INSERT ON episodes
WHEN NEW.uuid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM vectors WHERE uuid = NEW.uuid) BEGIN
    INSERT INTO episodes_without_vector VALUES (NEW.uuid);
END;
CREATE TRIGGER IF NOT EXISTS episode_removed AFTER DELETE ON episodes BEGIN
    DELETE FROM episodes_without_vector WHERE uuid = OLD.uuid;
END;
CREATE TRIGGER IF NOT EXISTS episode_renamed AFTER UPDATE OF uuid ON episodes BEGIN
    DELETE FROM meta WHERE k = 'episodes_without_vector_kept';
END;
CREATE TRIGGER IF NOT EXISTS vector_added AFTER INSERT ON vectors BEGIN
    DELETE FROM episodes_without_vector WHERE uuid = NEW.uuid;
END;
CREATE TRIGGER IF NOT EXISTS vector_replacing_another BEFORE INSERT ON vectors
WHEN EXISTS (SELECT 1 FROM vectors WHERE rowid = NEW.rowid AND uuid IS NOT NEW.uuid) BEGIN
    DELETE FROM meta WHERE k = 'episodes_without_vector_kept';
END;
CREATE TRIGGER IF NOT EXISTS vector_moved BEFORE UPDATE ON vectors
WHEN NEW.uuid IS NOT OLD.uuid OR NEW.rowid IS NOT OLD.rowid BEGIN
    DELETE FROM meta WHERE k = 'episodes_without_vector_kept';
END;
CREATE TRIGGER IF NOT EXISTS vector_removed AFTER DELETE ON vectors BEGIN
    DELETE FROM meta WHERE k = 'episodes_without_vector_kept';
END;
)";

}  // namespace

void fill_episodes_without_vector(sqlite::Db& db) {
  db.execute("DELETE FROM episodes_without_vector");
  // In uuid order, from the episodes' uuid index: each row goes at the end of the record's index.
  db.execute(
      "INSERT INTO episodes_without_vector (uuid) SELECT e.uuid FROM episodes AS e WHERE e.uuid IS NOT NULL AND NOT "
      "EXISTS (SELECT 1 FROM vectors AS v WHERE v.uuid = e.uuid) ORDER BY e.uuid");
  db.execute("INSERT OR IGNORE INTO meta (k, v) VALUES ('episodes_without_vector_kept', '1')");
}

const std::vector<std::string_view>& ledger_schema_scripts() {
  static const std::vector<std::string_view> scripts = {kScript1, kScript2, kScript3, kScript4, kScript5,
                                                        kScript6, kScript7, kScript8, kScript9, kScript10};
  return scripts;
}

Ledger open_ledger(const std::filesystem::path& path) {
  // The ledger's folder is the memory home: made private, and a new file made 0600 before SQLite
  // opens it, which gives its -wal and -shm files the same mode. Another connection of this
  // process may hold the file: it is never opened here (see sqlite.hpp).
  const std::filesystem::path home = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  try {
    create_home(home);
  } catch (const Error& e) {
    throw Error(e.causes().empty() ? e.message() : e.causes().back());  // the system's error, as always here
  }
  sqlite::create_private_file(path);  // what cannot be made, SQLite's open below reports
  // SQLite reads the file only at its first statement: a file that is not a database, or a
  // damaged one, fails in the set-up below, which names the file as the open does.
  std::optional<sqlite::Db> db;
  try {
    db.emplace(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    // From here on a failure drops `db`, which closes the connection. Hooks opening a fresh
    // ledger together wait for each other's switch to WAL.
    db->set_busy_timeout(std::chrono::seconds(5));
    // Hooks of many sessions write at once: they wait in line for the write lock, as the task
    // store's writers do.
    try {
      db->queue_writes();
    } catch (const Error&) {
      // No queue file (a folder that refuses a new file): writes wait as SQLite waits.
    }
    db->switch_to_wal();
    for (std::string_view script : ledger_schema_scripts()) db->exec(std::string(script));
    auto has_ingest_at = [&] {
      try {
        sqlite::Stmt probe(*db, "SELECT ingest_at FROM episodes LIMIT 0");
        return true;
      } catch (const Error&) {
        return false;
      }
    };
    if (!has_ingest_at()) {
      try {
        db->exec("ALTER TABLE episodes ADD COLUMN ingest_at TEXT");
      } catch (const Error&) {
        // Another connection opening the new ledger at the same moment may have added it first.
        if (!has_ingest_at()) throw;
      }
    }
    // A ledger from before the triggers has no mark yet: it gets one, once, for the table as it
    // is now (the triggers are in place, so no change can slip past it).
    if (!sqlite::query_optional(*db, "SELECT 1 FROM meta WHERE k = 'vectors_version'", {}, sqlite::first_int64))
      db->execute("INSERT OR IGNORE INTO meta (k, v) VALUES ('vectors_version', lower(hex(randomblob(16))))");
    // The record of episodes without a vector (kScript11), made from the tables whenever its mark
    // is missing: in the same transaction as the mark, so a reader that sees the mark sees it.
    if (!sqlite::query_optional(*db, "SELECT 1 FROM meta WHERE k = 'episodes_without_vector_kept'", {},
                                sqlite::first_int64)) {
      sqlite::Transaction tx(*db, sqlite::TxMode::write);
      db->exec(std::string(kScript11));
      fill_episodes_without_vector(*db);
      tx.commit();
    }
    // Word search ranks by bm25 on every prompt, and a common word matches nearly every row.
    sqlite::register_bm25_rank(*db, "episodes_rank", "episodes_fts_docsize");
  } catch (Error& e) {
    e.context(fmt::format("open ledger {}", path.string()));
    throw;
  }
  return Ledger(std::move(*db));
}

}  // namespace qb::memory::ledger
