// ledger.db, the memory's one SQLite file: opening it with its schema, the side tables (meta,
// worker batches, seen objects, projects, sessions awaiting write-back, the older research
// tables), the local search tables (vectors, full text) and the episode statements. Only the
// learning log's event store writes SQL of its own here (its events and learning vectors); other
// code calls these functions. Each operation opens its own Ledger and drops it when done;
// statements are prepared when they run, take every value as a bound parameter and return
// SQLite's errors as is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/embed/coarse_dots.hpp"
#include "memory/episode.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/proc/populated_memory.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::memory::ledger {

// One open connection to ledger.db (busy timeout 5 s, WAL), owned by one operation and thread.
class Ledger {
 public:
  explicit Ledger(sqlite::Db db) : db_(std::move(db)) {}
  sqlite::Db& db() { return db_; }

 private:
  sqlite::Db db_;
};

// Opens (creating folders and file when missing, private as the memory home's: see
// home_files.hpp) and brings the schema up to date. A failed open or set-up (a file that is
// not a database among them) carries the context "open ledger {path}" over SQLite's error; a
// memory home that cannot be made fails with the system's error alone.
Ledger open_ledger(const std::filesystem::path& path);

// The schema scripts, in the order open_ledger runs them.
const std::vector<std::string_view>& ledger_schema_scripts();

// Makes the record of episodes without a vector (see ledger.cpp) again from the tables and marks
// it kept, inside the caller's write transaction.
void fill_episodes_without_vector(sqlite::Db& db);

// ---- meta ----
std::optional<std::string> meta_get(Ledger& ledger, std::string_view key);
void meta_put(Ledger& ledger, std::string_view key, std::string_view value);
// True when this call created the key (holding the current time); false when it existed.
bool meta_claim(Ledger& ledger, std::string_view key);
// Adds one to a decimal counter; a missing or unreadable value counts as 0.
void meta_increment(Ledger& ledger, std::string_view key);

// ---- worker batches and seen objects ----
// Stores the batch and tags its team episodes with it, all or nothing.
void create_batch(Ledger& ledger, std::string_view batch_uuid, std::string_view key,
                  const std::vector<Episode>& episodes);
// Marks the batch uploaded and its key seen; an unknown uuid fails ("query returned no rows").
void mark_batch_pushed(Ledger& ledger, std::string_view batch_uuid);
// (uuid, key) of batches not yet uploaded, oldest first.
std::vector<std::pair<std::string, std::string>> unpushed_batches(Ledger& ledger);
void mark_seen(Ledger& ledger, std::string_view key);
bool seen_object(Ledger& ledger, std::string_view key);
bool any_seen(Ledger& ledger);
// Seen keys of episode batches ("/episodes/" in them), sorted.
std::vector<std::string> seen_episode_keys(Ledger& ledger);

// ---- projects ----
// Records that folder name `name` belongs to repository `repo`, whose own name is `short_name`;
// a pair already recorded stays as it is.
void add_project(Ledger& ledger, std::string_view name, std::string_view repo, std::string_view short_name);
// (name, short name) of every project sharing a repository with `name`, `name`'s own included.
std::vector<std::pair<std::string, std::string>> projects_sharing_repo(Ledger& ledger, std::string_view name);
// (repo, name) of every recorded project.
std::vector<std::pair<std::string, std::string>> project_repos(Ledger& ledger);

// ---- sessions awaiting write-back ----
struct PendingSession {
  std::string id;
  std::string transcript;  // empty when unknown
  std::string cwd;         // empty when unknown
  std::string updated_at;
};
bool session_is_done(Ledger& ledger, std::string_view id);
// Queues the session, or refreshes a pending row; a done session stays done.
void queue_session(Ledger& ledger, std::string_view id, std::string_view transcript, std::string_view cwd);
// Marks the session done (creating the row when it was never queued).
void session_done(Ledger& ledger, std::string_view id);
// Pending sessions, oldest first.
std::vector<PendingSession> pending_sessions(Ledger& ledger);
// The folder of every known session that has one, each once.
std::vector<std::string> session_folders(Ledger& ledger);
// Session id -> working folder, for every session that has one.
std::map<std::string, std::string, std::less<>> session_cwds(Ledger& ledger);
// Episode uuid -> the session it was recorded in, for every episode that has one.
std::map<std::string, std::string, std::less<>> episode_sessions(Ledger& ledger);
// The transcript path stored for the session; nothing without a row or a path.
std::optional<std::string> session_transcript(Ledger& ledger, std::string_view id);

// ---- the older research tables, which the learning log took over ----
// A row of the research table; queries and sources are the stored JSON texts.
struct ResearchRow {
  std::string id;
  std::string session;
  std::optional<std::string> project;
  std::string question;
  std::string queries;
  std::string sources;
  std::string conclusion;
  std::string created_at;
};
// Every row of the research table, by created_at then id.
std::vector<ResearchRow> research_rows(Ledger& ledger);
// A row of research_uses: one time a research record was given to a session.
struct ResearchUse {
  std::string research_id;
  std::optional<std::string> session;
  std::string query;
  std::string mode;
  std::string at;
  int64_t searched_again = 0;
};
// Every row of research_uses, in the order they are stored.
std::vector<ResearchUse> research_uses(Ledger& ledger);

// ---- episodes ----
int64_t count_episodes(Ledger& ledger, std::optional<Space> space);
// Rewrites the stored JSON of the episode; an unknown uuid changes nothing.
void update_episode_json(Ledger& ledger, const Episode& episode);

// Stores the episode's row (origin "pulled" or "local") with its JSON and nothing else; false
// when the uuid was already stored. learnlog::insert_episode adds the learned event.
bool insert_episode_row(Ledger& ledger, const Episode& episode, std::string_view json, bool pulled,
                        const std::optional<std::string>& session_id);
// Of `uuids`, those stored together with their learned event: learnlog::insert_episode leaves them as
// they are, whatever the episode given.
std::vector<std::string> held_episode_uuids(Ledger& ledger, const std::vector<std::string>& uuids);
// Lets the connection keep up to 64 MiB of pages in memory, for a transaction that stores
// thousands of episodes: within SQLite's default 2 MiB their indexes spill to the log and are
// read back for nearly every row.
void prepare_bulk_insert(Ledger& ledger);
// The indexes of episodes and events other than their keys (creation time, batch, learning,
// reference and event time; not the partial one, which learned episodes never enter), and the
// trigger that notes each episode stored without a vector (its record is made again at once), set aside
// while a transaction fills an empty ledger and made once over all the rows at its end: kept row
// by row, each random key is a B-tree search and page splits on the one thread that stores. Made
// inside the write transaction, which then stores episodes only through
// learnlog::insert_episode_into_empty (it reads none of them); build() goes before its commit,
// and a transaction rolled back instead brings the indexes back as they were. With episodes or
// events already stored it sets nothing aside.
class DeferredIndexes {
 public:
  explicit DeferredIndexes(Ledger& ledger);
  DeferredIndexes(const DeferredIndexes&) = delete;
  DeferredIndexes& operator=(const DeferredIndexes&) = delete;
  // Whether the ledger held no episodes and no events: only then is anything set aside.
  bool into_empty() const { return into_empty_; }
  // Makes the indexes set aside again, each from the statement the file held for it.
  void build();

 private:
  Ledger& ledger_;
  bool into_empty_ = false;
  std::vector<std::string> statements_;
  bool refill_ = false;  // the record of episodes without a vector is made again in build()
};

// The conditions episodes are selected by: a fixed set, so no outside text reaches the SQL.
enum class EpisodeWhere {
  all,                   // "1 ORDER BY created_at"
  in_space,              // ?1 space text
  by_uuid,               // ?1 uuid
  local_team,            // this device's team episodes
  local_project_since,   // ?1 project, ?2 time text
  for_projects,          // ?1 JSON array of project names, ?2 limit; newest first
  without_vector,        // episodes with no row in vectors
  team_snapshot,         // team episodes by created_at, uuid
  unbatched_local_team,  // this device's team episodes in no batch yet
  unclaimed_local_team,  // ?1 team id: this device's team episodes of no team, or of ?1 unsigned
  in_batch,              // ?1 batch uuid
  in_session,            // ?1 session id
};
std::string_view episode_condition(EpisodeWhere where);
// SELECT json FROM episodes WHERE {condition} with `values` bound to ?1, ?2; all rows or an error.
std::vector<Episode> query_episodes(Ledger& ledger, EpisodeWhere where,
                                    const std::vector<sqlite::Value>& values = {});
// The same, leaving out the rows whose JSON no longer reads as an episode.
std::vector<Episode> query_readable_episodes(Ledger& ledger, EpisodeWhere where,
                                             const std::vector<sqlite::Value>& values = {});
// Episode rows looked up one uuid at a time through one prepared statement: where the row
// says it belongs (its own columns, written with the JSON and never changed apart from it),
// and the episode itself only when asked for.
struct EpisodePlace {
  std::string_view created_at;
  std::string_view space;  // the space's word
};
class EpisodeRowReader {
 public:
  explicit EpisodeRowReader(Ledger& ledger);
  // Moves to the row of `uuid`; false when there is none.
  bool seek(std::string_view uuid);
  // Of the current row, valid until the next seek; nothing when either column holds no text.
  std::optional<EpisodePlace> place() const;
  // The current row's episode, unless its JSON no longer reads.
  std::optional<Episode> readable() const;

 private:
  sqlite::Stmt st_;
};
// The episode rows whose own created_at comes after a time, nearest first, stepped one at a
// time through one prepared statement (along the index of creation times). Every row whose
// created_at is a text after it in byte order is met, as EpisodePlace texts compare; so is
// every row holding something else there (a blob, which SQLite orders after every text).
class NewerEpisodeRows {
 public:
  explicit NewerEpisodeRows(Ledger& ledger);
  // Begins a walk over the rows created after `after`.
  void start(std::string_view after);
  // Moves to the walk's next row; false once there is none.
  bool next();
  // Of the current row, valid until the next step: its uuid, nothing when that is no text.
  std::optional<std::string_view> uuid() const;
  // As EpisodeRowReader::place.
  std::optional<EpisodePlace> place() const;

 private:
  sqlite::Stmt st_;
};
// The texts as a JSON array, the form statements take a list in (through json_each).
std::string json_text_list(const std::vector<std::string>& texts);

std::vector<Episode> episodes_in_space(Ledger& ledger, std::optional<Space> space);
std::optional<Episode> episode_by_uuid(Ledger& ledger, std::string_view uuid);
// The uuids of the team-space episodes of `team` that carry a signature, from the stored JSON's
// members alone (no episode is read whole): what a team backup's due check compares.
std::vector<std::string> signed_team_episode_uuids(Ledger& ledger, std::string_view team);
std::vector<Episode> local_team_episodes(Ledger& ledger);
// Of local_team_episodes, those without a team and those of `team` without a signature, picked
// from the stored JSON's members (the others are not read whole): what claiming them looks at.
std::vector<Episode> unclaimed_local_team_episodes(Ledger& ledger, std::string_view team);
std::vector<Episode> local_project_episodes_since(Ledger& ledger, std::string_view project, std::string_view since);
// Episodes without a project or of a project sharing a repository with `project`, newest first.
std::vector<Episode> episodes_for_projects(Ledger& ledger, std::string_view project, int64_t limit);

enum class IngestState { pending, attempted, done };
constexpr auto enum_words(IngestState) {
  using enum IngestState;
  return word_table<IngestState>("IngestState", {{pending, "pending"}, {attempted, "attempted"}, {done, "done"}});
}
// Attempted also stamps ingest_at with the current time.
void set_ingest_state(Ledger& ledger, std::string_view uuid, IngestState state);
struct IngestItem {
  Episode episode;
  IngestState state;
  std::optional<std::string> ingest_at;
};
// Every episode not done, oldest first.
std::vector<IngestItem> ingest_queue(Ledger& ledger);

// ---- local search tables ----
// Little-endian 32-bit floats, no header; trailing bytes short of a float are ignored.
std::vector<unsigned char> encode_vector(const std::vector<float>& v);
std::vector<float> decode_vector(const unsigned char* data, size_t size);
// Stores the embedding and the full-text row (why_instead_text) of the episode, replacing old
// ones, as one transaction (a savepoint inside the caller's).
void store_vector(Ledger& ledger, const Episode& episode, const std::vector<float>& embedding);
std::vector<std::pair<std::string, std::vector<float>>> all_vectors(Ledger& ledger);
// Whether the ledger's own record says that every episode has a stored vector (one look, as the
// triggers keep it for every writer); false when it cannot say (see kScript11 in ledger.cpp).
bool every_episode_has_vector_on_record(Ledger& ledger);
// Whether some episode has no stored vector (the record, or else the uuid indexes alone).
bool has_episodes_without_vector(Ledger& ledger);
// Whether some episode's uuid is not among `uuids` (ascending byte order, as a VectorTable's):
// the episodes' uuid index walked once beside the list.
bool has_episodes_outside(Ledger& ledger, std::span<const std::string> uuids);
// Every stored vector in ascending byte order of uuid, the floats of all in one array.
struct VectorCache;  // vector_cache.hpp
struct VectorTable {
  std::vector<std::string> uuids;
  std::vector<std::span<const float>> rows;  // rows[i] belongs to uuids[i]
  std::shared_ptr<const void> floats;        // where the rows are (fresh memory, or the mapped file)
  // The rows' 8-bit form, when the table was read with one (from the file, or made for it).
  std::shared_ptr<const core::embed::CoarseRows> coarse;
  // The index of `uuid`, if it has a vector.
  std::optional<size_t> find(std::string_view uuid) const;
};
// Read through the file of vectors beside the ledger when it was made from this very table
// (vector_cache.hpp); otherwise from SQLite, and the file is made again for the next reader.
VectorTable vector_table(Ledger& ledger);
// vector_table in two steps, for a caller with other reads to make on the connection meanwhile:
// the constructor reads the table's version mark and has the work pool map the file of vectors
// made from it, or, without such a file, counts the rows and has the work pool make their memory
// ready (filling fresh memory takes as long as some queries); read() waits for it and reads the
// rows (beside a file of the table as it was before some appends, only the rows appended).
// Outside a transaction it holds a read transaction of its own from the constructor to the end
// of read(), so that the mark, the count of appends and the rows are of one snapshot. One thread
// at a time.
class VectorTableReader {
 public:
  explicit VectorTableReader(Ledger& ledger);
  ~VectorTableReader();
  VectorTableReader(const VectorTableReader&) = delete;
  VectorTableReader& operator=(const VectorTableReader&) = delete;
  // Once only.
  VectorTable read();
  // What read() gives when the file holds the whole table and the reader is inside the caller's
  // transaction, without a statement on the connection: so it may run on another thread while
  // the caller's thread reads on. Otherwise nothing, and read() reads the table. Once only, before read().
  std::optional<VectorTable> read_from_file_alone();

 private:
  void make_block();
  // The file's table, taken, when the file was made from the table as it is (no appends since).
  std::optional<VectorTable> whole_file();
  // The file's table with the rows appended since it was made; nothing when the table changed
  // otherwise. Writes the file again once they are many.
  std::optional<VectorTable> with_appended_rows(const VectorCache& file);
  // The file is made again once the rows appended since are more than a 32nd of its rows.
  static constexpr size_t kRowsPerAddedRowForAFile = 32;
  Ledger& ledger_;
  std::optional<sqlite::Transaction> snapshot_;
  std::optional<std::string> version_;
  std::uint64_t appended_ = 0;
  std::optional<std::filesystem::path> cache_path_;
  std::unique_ptr<VectorCache> cached_;  // the file, when it was made from this mark
  bool counted_ = false;
  size_t count_ = 0;
  std::unique_ptr<PopulatedMemory> block_;
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> read_;  // (uuid, (first float, floats))
  VectorTable table_;
  async::TaskGroup making_;  // last: waited for before the block it fills goes
};
// The terms of `query` (letters, numbers and "_"; at least 2 bytes), each quoted, joined by `joiner`.
std::string fts_query(std::string_view query, std::string_view joiner);
// Episode uuids matching the terms, best match first, at most `limit`; no terms, no statement.
std::vector<std::string> fts_match(Ledger& ledger, std::string_view query, std::string_view joiner, int64_t limit);
// fts_match of `query` with " OR " (`any`) and with " AND " (`all`), the same lists in the same
// order, found together without ranking every episode that has one of the terms.
struct WordMatches {
  std::vector<std::string> any, all;
};
WordMatches fts_best_matches(Ledger& ledger, std::string_view query, int64_t limit);

// ---- upkeep marks and use records ----
// Upkeep's marks of one episode; NULL columns are absent.
struct EpisodeMeta {
  std::optional<std::string> dup_of;
  std::optional<std::string> stale;
  std::optional<std::string> topic;
};
// uuid -> marks, every row of episode_meta; the first unreadable row fails the whole read.
std::map<std::string, EpisodeMeta, std::less<>> read_episode_meta(Ledger& ledger);
// Sets the marks of one episode, replacing its row.
void put_episode_meta(Ledger& ledger, std::string_view uuid, const EpisodeMeta& meta);
// Replaces the whole table with these rows in one write transaction: other connections see the
// old marks or the new ones, never an empty or half-written table.
void write_episode_meta(Ledger& ledger, const std::vector<std::pair<std::string, EpisodeMeta>>& rows);

// One episode_uses row per uuid, in order, all with the same `at` (now, whole seconds, "Z").
// Each insert stands alone: the first failure is thrown and the rows before it stay.
void record_episode_use(Ledger& ledger, const std::vector<std::string>& uuids, std::string_view via);
// uuid -> how many episode_uses rows it has.
std::vector<std::pair<std::string, int64_t>> episode_use_counts(Ledger& ledger);
// (json, origin) of every episode row, in row order; the JSON is not read here.
std::vector<std::pair<std::string, std::string>> episode_rows_with_origin(Ledger& ledger);

}  // namespace qb::memory::ledger
