// The task store: one SQLite file (quillbarrow.db) holding goals, tasks, attempts, plan
// templates, patterns, work episodes, the LLM call log, sync peers and web test runs. The store
// is the only code that writes SQL against these tables: other code calls its operations. A
// Store owns one connection, used by one thread at a time; every process opens its own.
// Operations throw qb::Error; SQLite's own failures pass up unchanged. Operations that write
// several rows do it in one write transaction. Writers of every process wait in line for the
// write lock; a write fails with "database is locked" when one writer keeps it past 5 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/model.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::core::store {

// Schema version this build writes and reads.
inline constexpr int kSchemaVersion = 9;
// A command that opens the store with a WAL larger than this folds it into the database first.
inline constexpr std::uintmax_t kWalFoldBytes = 256 * 1024;

// The migration scripts; element n-1 brings the schema from version n-1 to n.
std::span<const std::string_view> schema_scripts();
// Brings the schema of `db` from `version` - 1 to `version`: its script, and what a script cannot
// say (at version 9, the recording triggers made again in a file whose change log has started).
void migrate_to(sqlite::Db& db, int64_t version);
// Makes the triggers that log each write of a synced table in replica_pending, for a store whose
// change log starts: called before its replica_mark row is made, in the same transaction, so that
// every connection sees the row and the triggers together. Nothing where the row exists already.
void start_recording(sqlite::Db& db);

// The tables Store::exists may look in. Table names are never taken from outside input.
enum class Table { goals, tasks, patterns, plan_templates, test_runs };
constexpr auto enum_words(Table) {
  using enum Table;
  return word_table<Table>("Table", {{goals, "goals"},
                                     {tasks, "tasks"},
                                     {patterns, "patterns"},
                                     {plan_templates, "plan_templates"},
                                     {test_runs, "test_runs"}});
}

// Trims Unicode white space from both ends.
std::string trim_white(std::string_view text);

// Title and description trimmed, joined by one line break, trimmed again: the goal text
// plan templates are keyed by.
std::string join_title_description(std::string_view title, std::string_view description);

// Trims, drops a leading "when " or "if " (any letter case), trims, drops trailing ",", "."
// and ":", trims again.
std::string normalize_trigger(std::string_view text);

// The select list of a pattern row (13 columns, table alias p).
inline constexpr std::string_view kPatternColumns =
    "p.id, p.trigger, p.guidance, p.scope, p.scope_value, p.confidence, p.status, p.origin, "
    "p.source_episode_ids, p.uses, p.last_used_at, p.created_at, p.updated_at";

// Reads one row of kPatternColumns. An unknown enumerated text fails with a conversion error
// naming its column; a source_episode_ids text that is not a JSON array of integers reads as
// an empty list.
Pattern pattern_from_row(const sqlite::Stmt& row);

struct ReplicaRowsAccess;

class Store {
 public:
  // Opens (creating folder and file when missing) and migrates the store at `path` to the
  // current schema. Fails with "creating {folder}" or "opening {path}" wrapping the cause:
  // SQLite's own error ("file is not a database") or "database schema v{} is newer than this
  // build supports (v5)".
  static Store open(const std::filesystem::path& path);

  Store(Store&&) noexcept = default;

  // Whether a transaction is open on the connection (a connection left inside one is not reused).
  bool in_transaction() const { return db_.in_transaction(); }
  // Begins a write transaction for a change made of several operations: commit() keeps it,
  // dropping it without rolls it back. Inside an open transaction it is a savepoint of it.
  sqlite::Transaction write_transaction() { return sqlite::Transaction(db_, sqlite::TxMode::write); }
  // Begins a read transaction: the reads of several operations then see one snapshot.
  sqlite::Transaction read_transaction() { return sqlite::Transaction(db_, sqlite::TxMode::read); }

  // Whether `table` has a row with this id.
  bool exists(Table table, std::string_view id);

  // ---- goals and tasks ----
  // The writes of titles, descriptions, criteria, notes and pattern texts refuse a text over its
  // limit (core/text_limits.hpp: "too long: a title of {n} characters (at most 1000)"),
  // writing nothing.
  // Stores a new open goal (title and description trimmed; "goal title is empty" when no
  // title is left) under a fresh id and returns it as read back.
  Goal add_goal(std::string_view title, std::string_view description, const RepoContext& context);
  // "no goal with id {}" when absent.
  Goal goal(std::string_view id);
  // Open and planned goals, plus done/archived ones when asked; oldest first, then by id.
  std::vector<Goal> list_goals(bool include_done, bool include_archived);
  std::vector<Goal> list_open_goals(bool include_done);
  void set_goal_status(std::string_view id, GoalStatus status);
  // Records which backend made the goal's plan; an unknown id changes nothing.
  void set_planned_by(std::string_view id, std::string_view planned_by);
  // All tasks of a goal in position order, with criteria and dependencies; empty for an
  // unknown goal.
  std::vector<Task> goal_tasks(std::string_view goal_id);
  // Calls `row` with each of the same tasks as it is read, without criteria and dependencies
  // (left empty): for listings that show neither, one read instead of three and no task kept.
  void for_each_goal_task_row(std::string_view goal_id, const std::function<void(Task)>& row);
  // The ids of the goal's tasks with `status` that can be worked on now, in position order, at
  // most `limit`: no subtask in the goal, dependencies within the goal done or cancelled, and a
  // parent within the goal that is neither blocked nor cancelled and has its own dependencies
  // settled. The rule of next_tasks (core/api/next_tasks.hpp), read without loading the plan.
  std::vector<std::string> ready_tasks(std::string_view goal_id, TaskStatus status, size_t limit);
  // "no task with id {}" when absent.
  Task task(std::string_view id);
  // The task's title alone, as stored; "no task with id {}" when absent.
  std::string task_title(std::string_view id);
  // Changes title and/or description (trimmed; "a task needs a title" for an empty title) and
  // renews updated_at.
  Task update_task(std::string_view id, const std::optional<std::string>& title,
                   const std::optional<std::string>& description);
  // Any status but done ("use complete_task to mark a task done"); clears completed_at and
  // records the first start.
  Task set_task_status(std::string_view id, TaskStatus status);
  void mark_done(std::string_view id, Time at);
  int64_t open_children(std::string_view task_id);
  int64_t open_goal_tasks(std::string_view goal_id);

  // ---- plans ----
  // Appends the plan's tasks to the goal in one transaction (fresh ids, keys turned into
  // ids, positions after the goal's last) and marks the goal planned. Returns the new tasks.
  // "unknown task key {}" for a parent or dependency key not in the list.
  std::vector<Task> insert_plan(std::string_view goal_id, const std::vector<NewTask>& tasks);

  // ---- attempts ----
  // Records a pass or fail, completing the task, its parent and its goal as far as a pass
  // allows, all in one transaction; then credits or charges the goal's plan template (whole or
  // not at all; its failure is ignored). Inside a caller's transaction all of it joins that one.
  AttemptResult record_attempt(std::string_view task_id, Outcome outcome, std::string_view notes);
  std::vector<Attempt> task_attempts(std::string_view task_id);

  // ---- plan templates ----
  // Credits the goal's template, or keeps the goal's plan as a new template when it had no
  // failed attempt. Returns the new template's id, if one was stored.
  std::optional<std::string> save_template(std::string_view goal_id);
  // The offered template (successes > failures, matching repo, non-empty task list) whose
  // embedding scores highest against `text`, when that score is at least `min_score`.
  std::optional<std::pair<PlanTemplate, float>> plan_templates(std::string_view text,
                                                               const std::optional<std::string>& repo,
                                                               float min_score);
  std::optional<std::string> goal_template(std::string_view goal_id);
  void record_template_use(std::string_view goal_id, std::string_view template_id);
  void template_failed(std::string_view goal_id);
  // Deletes the goal's unfinished tasks (never a done or cancelled one, nor a parent that
  // keeps one); returns the number of task rows deleted.
  uint64_t delete_open_tasks(std::string_view goal_id);
  // Replaces the goal's list of patterns given to the planner.
  void link_goal_patterns(std::string_view goal_id, const std::vector<std::string>& pattern_ids);

  // ---- patterns ----
  // "no pattern with id \"{}\"" when absent.
  Pattern get_pattern(std::string_view id);
  // Replaces the pattern's vector (pattern_vec row numbered by the pattern's seq).
  void store_pattern_vec(std::string_view id, std::span<const float> vector);
  // Edits (absent arguments keep the stored value), approves and re-embeds a pattern.
  Pattern edit_pattern(std::string_view id, const std::optional<std::string>& trigger,
                       const std::optional<std::string>& guidance,
                       const std::optional<std::pair<Scope, std::string>>& scope);
  Pattern set_pattern_status(std::string_view id, PatternStatus status);
  // Patterns whose status is listed: pending, approved, rejected; then by falling confidence;
  // then oldest first.
  std::vector<Pattern> list_patterns(const std::vector<PatternStatus>& statuses);
  // Stores the pattern as given under a fresh id, created, updated and last decayed at `at`,
  // with `trigger_vector` as its vector, in one transaction; returns it as read back.
  Pattern add_pattern(const NewPattern& pattern, Time at, std::span<const float> trigger_vector);
  // The user's wording of a learned pattern, which takes it over.
  struct Teaching {
    std::string trigger;
    std::string guidance;
    std::vector<float> trigger_vector;
  };
  // Reinforces a stored pattern in one transaction: confidence and source episodes replaced,
  // updated_at set to `at`; with `taught`, its trigger, guidance and vector become the user's
  // and it turns into an approved user pattern. An unknown id changes nothing.
  void reinforce_pattern(std::string_view id, double confidence, const std::vector<int64_t>& source_episode_ids,
                         Time at, const std::optional<Teaching>& taught);
  // The `k` patterns whose trigger vector is nearest to `vector`, nearest first.
  std::vector<NearPattern> nearest_patterns(std::span<const float> vector, int64_t k);
  // Ids of the patterns given to the planner for the goal, by id.
  std::vector<std::string> goal_pattern_ids(std::string_view goal_id);
  // Adds `delta` to each pattern's confidence (kept in 0..1) and renews updated_at; with
  // `used`, counts a use now. Unknown ids are skipped.
  void bump_patterns(const std::vector<std::string>& ids, double delta, bool used);
  // Removes a pattern with its vector (and, by cascade, its goal links) in one transaction.
  // "no pattern with id \"{}\"" when absent.
  void delete_pattern(std::string_view id);
  // Every pattern's confidence, last use and last decay, for the weekly decay.
  std::vector<PatternAge> pattern_ages();
  // Records a decay run: the lowered confidence and the time the decay has reached.
  void set_decayed_confidence(std::string_view id, double confidence, Time decayed_at);
  // Ids of the patterns below `confidence` that are not approved.
  std::vector<std::string> weak_unapproved_patterns(double confidence);

  // ---- work episodes ----
  // Stores the episode with `vector` (of its embed text) in one transaction; returns its id.
  int64_t add_episode(const NewWorkEpisode& episode, std::span<const float> vector);
  // "no episode {}" when absent.
  WorkEpisode episode(int64_t id);
  // The newest first, at most `limit`.
  std::vector<WorkEpisode> recent_episodes(int64_t limit);
  // Every episode not yet reviewed, oldest first.
  std::vector<WorkEpisode> unreflected_episodes();
  // Stamps the episode as reviewed now; an unknown id changes nothing.
  void mark_episode_reflected(int64_t id);
  // Durations in seconds of passed task episodes among the `k` episode vectors nearest to
  // `vector`, within cosine distance `max_distance`.
  std::vector<int64_t> passed_task_durations_near(std::span<const float> vector, int64_t k, double max_distance);

  // ---- LLM call log ----
  void record_llm_call(const LlmCallRecord& record);
  // (successes, count) over the newest `limit` calls of this purpose and backend.
  std::pair<int64_t, int64_t> route_stats(std::string_view purpose, std::string_view backend,
                                          int64_t limit);
  std::vector<UsageRow> llm_usage();

  // ---- sync peers ----
  std::vector<SyncPeer> sync_peers();
  void upsert_sync_peer(std::string_view id, std::string_view addr);
  void remove_sync_peer(std::string_view id);
  // No error: a success (last_sync_at now, last_error cleared). An error: last_error set.
  void sync_peer_result(std::string_view id, const std::optional<std::string>& error);

  // ---- web test runs ----
  // Calls `read` with each of at most `limit` stored runs, newest created_at first, later
  // inserted first among equal times. Reading a run, here or in `read`, fails with the context
  // "reading test run {id}"; the first failure ends the listing.
  void read_test_runs(int64_t limit, const std::function<void(const TestRunRow&)>& read);
  // Stores one run; the table refuses a second id and a status other than "pass" or "fail".
  void insert_test_run(const TestRunRow& row);
  // The run with exactly this id, read as above; nothing when there is none.
  std::optional<TestRunRow> find_test_run(std::string_view id);

 private:
  // The open, set-up and migration of `open`, its errors without the file's name.
  static Store open_file(const std::filesystem::path& path);
  explicit Store(sqlite::Db db) : db_(std::move(db)) {}
  void migrate();
  // The connection for statements on the vector tables (pattern_vec, episode_vec): vec0 is
  // enabled on it at the first such statement, since most commands never reach one.
  sqlite::Db& vec_db();
  // Runs one statement that returns no rows; returns the number of rows it changed.
  int64_t execute(std::string_view sql, const std::vector<sqlite::Value>& values = {});
  // The replica's row reads and writes (replica_rows.hpp) are store code kept in a file of their
  // own: they reach the connection through this one friend.
  friend struct ReplicaRowsAccess;
  sqlite::Db db_;
  bool vec_enabled_ = false;
};

// Row readers shared by the goal and task queries (columns in the order of their selects).
Goal goal_from_row(const sqlite::Stmt& row);
Task task_from_row(const sqlite::Stmt& row);

}  // namespace qb::core::store
