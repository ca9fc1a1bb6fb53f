// The schema of the task store as nine migration scripts, in the order they were introduced, and
// the recording triggers a store gets when its change log starts. A script is never changed once
// released: stored files at every version depend on it.
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <string>

namespace qb::core::store {

namespace {

constexpr std::string_view kScript1 = R"sql(
CREATE TABLE goals (
    id          TEXT PRIMARY KEY,
    title       TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    status      TEXT NOT NULL CHECK (status IN ('open','planned','done','archived')),
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);

CREATE TABLE tasks (
    id               TEXT PRIMARY KEY,
    goal_id          TEXT NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
    parent_id        TEXT REFERENCES tasks(id) ON DELETE CASCADE,
    title            TEXT NOT NULL,
    description      TEXT NOT NULL DEFAULT '',
    status           TEXT NOT NULL CHECK (status IN ('todo','in_progress','blocked','done','cancelled')),
    position         INTEGER NOT NULL,
    estimate_minutes INTEGER,
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL,
    completed_at     TEXT
);
CREATE INDEX tasks_goal ON tasks(goal_id, position);
CREATE INDEX tasks_parent ON tasks(parent_id);

CREATE TABLE task_deps (
    task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    depends_on TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    PRIMARY KEY (task_id, depends_on),
    CHECK (task_id <> depends_on)
);

CREATE TABLE criteria (
    task_id  TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    text     TEXT NOT NULL,
    met      INTEGER,
    PRIMARY KEY (task_id, position)
);

CREATE TABLE attempts (
    id         INTEGER PRIMARY KEY,
    task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    outcome    TEXT NOT NULL CHECK (outcome IN ('pass','fail')),
    notes      TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE INDEX attempts_task ON attempts(task_id);

-- Every LLM call, local or Claude. Drives hybrid routing and usage reports.
CREATE TABLE llm_calls (
    id            INTEGER PRIMARY KEY,
    purpose       TEXT NOT NULL,
    backend       TEXT NOT NULL,
    model         TEXT NOT NULL,
    ok            INTEGER NOT NULL,
    error         TEXT,
    input_tokens  INTEGER,
    output_tokens INTEGER,
    duration_ms   INTEGER NOT NULL,
    created_at    TEXT NOT NULL
);
CREATE INDEX llm_calls_route ON llm_calls(purpose, backend, id);
)sql";

constexpr std::string_view kScript2 = R"sql(
ALTER TABLE goals ADD COLUMN repo TEXT;
ALTER TABLE goals ADD COLUMN languages TEXT NOT NULL DEFAULT '';
-- Backend that produced the current plan; user overrides count against it.
ALTER TABLE goals ADD COLUMN planned_by TEXT;
ALTER TABLE tasks ADD COLUMN started_at TEXT;

CREATE TABLE patterns (
    seq                INTEGER PRIMARY KEY,   -- stable rowid for pattern_vec
    id                 TEXT NOT NULL UNIQUE,
    trigger            TEXT NOT NULL,
    guidance           TEXT NOT NULL,
    scope              TEXT NOT NULL CHECK (scope IN ('global','repo','language','site')),
    scope_value        TEXT NOT NULL DEFAULT '',
    confidence         REAL NOT NULL,
    status             TEXT NOT NULL CHECK (status IN ('pending','approved','rejected')),
    origin             TEXT NOT NULL CHECK (origin IN ('learned','user')),
    source_episode_ids TEXT NOT NULL DEFAULT '[]',
    uses               INTEGER NOT NULL DEFAULT 0,
    last_used_at       TEXT,
    last_decay_at      TEXT NOT NULL,
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL
);

-- Patterns that were given to the planner for a goal.
CREATE TABLE goal_patterns (
    goal_id    TEXT NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
    pattern_id TEXT NOT NULL REFERENCES patterns(id) ON DELETE CASCADE,
    PRIMARY KEY (goal_id, pattern_id)
);

CREATE TABLE episodes (
    id            INTEGER PRIMARY KEY,        -- also the rowid in episode_vec
    kind          TEXT NOT NULL CHECK (kind IN ('task','replan','feedback','web_test')),
    goal_id       TEXT REFERENCES goals(id) ON DELETE SET NULL,
    task_id       TEXT REFERENCES tasks(id) ON DELETE SET NULL,
    outcome       TEXT NOT NULL CHECK (outcome IN ('pass','fail','corrected','up','down')),
    summary       TEXT NOT NULL,
    details       TEXT NOT NULL DEFAULT '{}',
    duration_secs INTEGER,
    patterns_used TEXT NOT NULL DEFAULT '[]',
    reflected_at  TEXT,
    created_at    TEXT NOT NULL
);
CREATE INDEX episodes_unreflected ON episodes(reflected_at, id);

CREATE VIRTUAL TABLE pattern_vec USING vec0(embedding float[384] distance_metric=cosine);
CREATE VIRTUAL TABLE episode_vec USING vec0(embedding float[384] distance_metric=cosine);
)sql";

constexpr std::string_view kScript3 = R"sql(
CREATE TABLE test_runs (
    id         TEXT PRIMARY KEY,
    url        TEXT NOT NULL,
    verify     TEXT NOT NULL,
    name       TEXT NOT NULL,
    status     TEXT NOT NULL CHECK (status IN ('pass','fail')),
    side_path  TEXT,
    task_id    TEXT REFERENCES tasks(id) ON DELETE SET NULL,
    outcome    TEXT NOT NULL,   -- JSON: steps, console errors, failed requests, screenshots
    visual     TEXT,            -- JSON verdict from the visual check, if it ran
    episode_id INTEGER REFERENCES episodes(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX test_runs_created ON test_runs(created_at);
)sql";

constexpr std::string_view kScript4 = R"sql(
ALTER TABLE attempts ADD COLUMN uid TEXT;
ALTER TABLE episodes ADD COLUMN uid TEXT;
ALTER TABLE episodes ADD COLUMN embed_text TEXT NOT NULL DEFAULT '';
UPDATE attempts SET uid = lower(hex(randomblob(8)));
UPDATE episodes SET uid = lower(hex(randomblob(8))), embed_text = summary;
CREATE UNIQUE INDEX attempts_uid ON attempts(uid);
CREATE UNIQUE INDEX episodes_uid ON episodes(uid);
CREATE TRIGGER attempts_uid AFTER INSERT ON attempts WHEN NEW.uid IS NULL
BEGIN UPDATE attempts SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id; END;
CREATE TRIGGER episodes_uid AFTER INSERT ON episodes WHEN NEW.uid IS NULL
BEGIN UPDATE episodes SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id; END;

-- Devices this one has synced with: where to dial them next time. Local only;
-- which devices are trusted lives in the replicated document.
CREATE TABLE sync_peers (
    id           TEXT PRIMARY KEY,
    addr         TEXT NOT NULL,
    last_sync_at TEXT,
    last_error   TEXT
);
)sql";

constexpr std::string_view kScript5 = R"sql(
CREATE TABLE plan_templates (
    id          TEXT PRIMARY KEY,
    goal_text   TEXT NOT NULL,
    repo        TEXT,
    embedding   BLOB NOT NULL,
    tasks       TEXT NOT NULL,      -- JSON [NewTask], keyed by the source goal's task ids
    source_goal TEXT NOT NULL,
    uses        INTEGER NOT NULL DEFAULT 0,
    successes   INTEGER NOT NULL DEFAULT 1,
    failures    INTEGER NOT NULL DEFAULT 0,
    created_at  TEXT NOT NULL
);
CREATE TABLE goal_templates (
    goal_id     TEXT PRIMARY KEY REFERENCES goals(id) ON DELETE CASCADE,
    template_id TEXT NOT NULL
);
)sql";

constexpr std::string_view kScript6 = R"sql(
-- The replica document as the synced tables last matched it: its heads, once a sync has written
-- them. While this row exists, every write of a synced table names its row in replica_pending,
-- so that the next export reads those rows alone; `recording` is 0 only inside an import, for the
-- rows it writes from the document.
CREATE TABLE replica_mark (
    id        INTEGER PRIMARY KEY CHECK (id = 1),
    heads     BLOB NOT NULL,
    recording INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE replica_pending (
    seq INTEGER PRIMARY KEY,
    tbl TEXT NOT NULL,
    k1,
    k2
);
)sql";

// The synced tables, each with the one or two key columns that name a row of it in
// replica_pending.
struct Recorded {
  std::string_view table, key1, key2;
};
constexpr Recorded kRecorded[] = {
    {"goals", "id", ""},           {"tasks", "id", ""},      {"task_deps", "task_id", "depends_on"},
    {"criteria", "task_id", "position"}, {"attempts", "uid", ""}, {"patterns", "id", ""},
    {"goal_patterns", "goal_id", "pattern_id"}, {"episodes", "uid", ""}, {"test_runs", "id", ""},
};

// The key columns of `r` in the row `row` ("NEW", "OLD"), as a trigger names them.
std::string key_values(const Recorded& r, std::string_view row) {
  return r.key2.empty() ? fmt::format("{}.{}", row, r.key1) : fmt::format("{0}.{1}, {0}.{2}", row, r.key1, r.key2);
}

// A trigger's test that an update changed the row's key.
std::string key_moved(const Recorded& r) {
  return r.key2.empty() ? fmt::format("OLD.{0} IS NOT NEW.{0}", r.key1)
                        : fmt::format("OLD.{0} IS NOT NEW.{0} OR OLD.{1} IS NOT NEW.{1}", r.key1, r.key2);
}

// The head of the recording trigger of `r` called `name`, after `event`, up to its body.
std::string trigger_head(const Recorded& r, std::string_view name, std::string_view event) {
  return fmt::format("CREATE TRIGGER {}_pending_{} AFTER {} ON {} WHEN (SELECT recording FROM replica_mark)\n", r.table,
                     name, event, r.table);
}

// The start of an insert of a row's keys into replica_pending, up to its value list.
std::string insert_pending(const Recorded& r) {
  return fmt::format("INSERT INTO replica_pending {} ", r.key2.empty() ? "(tbl, k1)" : "(tbl, k1, k2)");
}

// The triggers that name a row inserted into or deleted from `r`, as version 6 made them.
std::string insert_trigger(const Recorded& r) {
  return trigger_head(r, "insert", "INSERT") +
         fmt::format("BEGIN {}VALUES ('{}', {}); END;\n", insert_pending(r), r.table, key_values(r, "NEW"));
}
std::string delete_trigger(const Recorded& r) {
  return trigger_head(r, "delete", "DELETE") +
         fmt::format("BEGIN {}VALUES ('{}', {}); END;\n", insert_pending(r), r.table, key_values(r, "OLD"));
}

// Version 6's triggers: each write of a synced table names its rows (an update the old row too,
// when its key changed) in replica_pending, while replica_mark is recording.
std::string recording_triggers() {
  std::string out;
  for (const Recorded& r : kRecorded) {
    const std::string insert = insert_pending(r);
    out += insert_trigger(r);
    out += trigger_head(r, "update", "UPDATE") +
           fmt::format("BEGIN {}VALUES ('{}', {});\n", insert, r.table, key_values(r, "NEW")) +
           fmt::format("      {}SELECT '{}', {} WHERE {}; END;\n", insert, r.table, key_values(r, "OLD"), key_moved(r));
    out += delete_trigger(r);
  }
  return out;
}

// Version 7: each log entry says which columns the write changed (`cols`, the names joined with
// ","; NULL for a whole row: an insert, a deletion, an entry from before) and, once an exchange has
// put it into the replica, the replica's heads then (`carried`): an entry whose heads the replica
// holds needs no export again. An update that changes nothing is not logged. The mark keeps the
// replica's clock as the store knows it (`clock`: the greatest op counter the store took in or
// sent out), and, from a replica made again until its document holds them again, the heads the
// mark named then (`lost_heads`) with every change of the history they end (`lost_changes`): what
// this device had seen of a history it no longer holds.
constexpr std::string_view kScript7 = R"sql(
ALTER TABLE replica_pending ADD COLUMN cols TEXT;
ALTER TABLE replica_pending ADD COLUMN carried BLOB;
ALTER TABLE replica_mark ADD COLUMN clock INTEGER NOT NULL DEFAULT 0;
ALTER TABLE replica_mark ADD COLUMN lost_heads BLOB;
ALTER TABLE replica_mark ADD COLUMN lost_changes BLOB;
)sql";

// The synced columns of each synced table as version 7 knows them; a column added later needs the
// update trigger of its table made again, in the files that hold it (those whose change log has
// started, see migrate_to), or its writes go unlogged (a test compares them).
struct Columns {
  std::string_view table;
  std::initializer_list<std::string_view> columns;
};
const Columns kLoggedColumns[] = {
    {"goals", {"id", "title", "description", "status", "created_at", "updated_at", "repo", "languages", "planned_by"}},
    {"tasks",
     {"id", "goal_id", "parent_id", "title", "description", "status", "position", "estimate_minutes", "created_at",
      "updated_at", "completed_at", "started_at"}},
    {"task_deps", {"task_id", "depends_on"}},
    {"criteria", {"task_id", "position", "text", "met"}},
    {"attempts", {"task_id", "outcome", "notes", "created_at", "uid"}},
    {"patterns",
     {"id", "trigger", "guidance", "scope", "scope_value", "confidence", "status", "origin", "source_episode_ids",
      "uses", "last_used_at", "last_decay_at", "created_at", "updated_at"}},
    {"goal_patterns", {"goal_id", "pattern_id"}},
    {"episodes",
     {"kind", "goal_id", "task_id", "outcome", "summary", "details", "duration_secs", "patterns_used",
      "reflected_at", "created_at", "uid", "embed_text"}},
    {"test_runs",
     {"id", "url", "verify", "name", "status", "side_path", "task_id", "outcome", "visual", "created_at"}},
};

// The update trigger of `r` from version 7 on: an update that keeps its key logs the columns it
// changed, one that moves its key logs both keys as whole rows.
std::string column_trigger(const Recorded& r) {
  const Columns* cols = nullptr;
  for (const Columns& c : kLoggedColumns)
    if (c.table == r.table) cols = &c;
  const std::string columns = r.key2.empty() ? "(tbl, k1" : "(tbl, k1, k2";
  const std::string moved = key_moved(r);
  std::string changed;
  for (std::string_view c : cols->columns)
    changed += fmt::format("{}CASE WHEN OLD.\"{}\" IS NOT NEW.\"{}\" THEN '{},' ELSE '' END", changed.empty() ? "" : " || ",
                           c, c, c);
  return trigger_head(r, "update", "UPDATE") +
         fmt::format("BEGIN INSERT INTO replica_pending {1}, cols) SELECT '{0}', {2}, c FROM (SELECT rtrim({3}, ',') AS c) "
                     "WHERE c <> '' AND NOT ({4});\n"
                     "      INSERT INTO replica_pending {1}) SELECT '{0}', {2} WHERE {4};\n"
                     "      INSERT INTO replica_pending {1}) SELECT '{0}', {5} WHERE {4}; END;\n",
                     r.table, columns, key_values(r, "NEW"), changed, moved, key_values(r, "OLD"));
}

// Version 7's update triggers, in place of version 6's.
std::string column_triggers() {
  std::string out;
  for (const Recorded& r : kRecorded)
    out += fmt::format("DROP TRIGGER {}_pending_update;\n", r.table) + column_trigger(r);
  return out;
}

// Version 8: the tasks of a goal with one status in the goal's order. Picking the ready tasks
// asks for one status at a time; by the goal's index alone it read every task of the goal to find
// the few in progress (or none).
constexpr std::string_view kScript8 = R"sql(
CREATE INDEX tasks_goal_status ON tasks(goal_id, status, position);
)sql";

// Version 9: the recording triggers leave the file until its change log starts (the mark row is
// made), and come back with it (start_recording). In the file of a store that never synced they
// logged nothing, yet every connection parsed them with the rest of the schema at its first
// statement: most of the work of a short command that only reads.
std::string dropped_recording_triggers() {
  std::string out;
  for (const Recorded& r : kRecorded)
    for (std::string_view name : {"insert", "update", "delete"})
      out += fmt::format("DROP TRIGGER IF EXISTS {}_pending_{};\n", r.table, name);
  return out;
}

// The recording triggers of the current version: version 6's insert and delete ones, version 7's
// update ones.
std::string current_recording_triggers() {
  std::string out;
  for (const Recorded& r : kRecorded) out += insert_trigger(r) + column_trigger(r) + delete_trigger(r);
  return out;
}

bool change_log_started(sqlite::Db& db) {
  return sqlite::query_one(db, "SELECT EXISTS (SELECT 1 FROM replica_mark)", {}, sqlite::first_int64) != 0;
}

void make_recording_triggers(sqlite::Db& db) {
  static const std::string triggers = current_recording_triggers();
  db.exec(triggers);
}

}  // namespace

void start_recording(sqlite::Db& db) {
  if (!change_log_started(db)) make_recording_triggers(db);
}

void migrate_to(sqlite::Db& db, int64_t version) {
  db.exec(std::string(schema_scripts()[static_cast<size_t>(version - 1)]));
  // A store that has synced keeps logging its writes, with the triggers it had.
  if (version == 9 && change_log_started(db)) make_recording_triggers(db);
}

std::span<const std::string_view> logged_columns(std::string_view table) {
  static const auto lists = [] {
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> out;
    for (const Columns& c : kLoggedColumns) out.emplace_back(c.table, std::vector<std::string_view>(c.columns));
    return out;
  }();
  for (const auto& [name, columns] : lists)
    if (name == table) return columns;
  return {};
}

std::span<const std::string_view> schema_scripts() {
  static const std::string script6 = std::string(kScript6) + recording_triggers();
  static const std::string script7 = std::string(kScript7) + column_triggers();
  static const std::string script9 = dropped_recording_triggers();
  static const std::string_view scripts[] = {kScript1, kScript2, kScript3, kScript4, kScript5,
                                              script6,  script7,  kScript8, script9};
  static_assert(std::size(scripts) == kSchemaVersion);
  return scripts;
}

}  // namespace qb::core::store
