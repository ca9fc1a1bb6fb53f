// Work episodes with their vectors, the review queue, and the durations of similar passed tasks.
#include <algorithm>

#include <fmt/format.h>

#include "core/embed/embedder.hpp"
#include "core/store/store.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::core::store {

namespace {

// episode_from_row reads these columns by position, 0 for e.id to 10 for e.created_at, so a change
// of order here needs the same change there. The prefix means each query that uses the list must
// name the episodes table `e`.
constexpr std::string_view kEpisodeColumns =
    "e.id, e.kind, e.goal_id, e.task_id, e.outcome, e.summary, e.details, e.duration_secs, e.patterns_used, "
    "e.reflected_at, e.created_at";

// A row of kEpisodeColumns. Details that are not JSON read as null; patterns_used that is not a
// JSON array of texts reads as an empty list.
WorkEpisode episode_from_row(const sqlite::Stmt& row) {
  WorkEpisode e;
  e.id = row.int64(0);
  e.kind = sqlite::enum_column<EpisodeKind>(row, 1);
  e.goal_id = row.opt_text(2);
  e.task_id = row.opt_text(3);
  e.outcome = sqlite::enum_column<EpisodeOutcome>(row, 4);
  e.summary = row.text(5);
  e.details = try_parse_json(row.text_view(6)).value_or(Json());
  e.duration_secs = row.opt_int64(7);
  const Json used = try_parse_json(row.text_view(8)).value_or(Json());
  if (used.is_array() && std::all_of(used.begin(), used.end(), [](const auto& v) { return v.is_string(); }))
    for (const auto& v : used) e.patterns_used.push_back(v.get<std::string>());
  e.reflected_at = row.opt_time(9);
  e.created_at = row.time(10);
  return e;
}

}  // namespace

// Stores the episode row and its vector, and returns the new id. The vector row takes that id as
// its rowid, which is what passed_task_durations_near joins on. reflected_at is left unset, so the
// new episode waits in unreflected_episodes.
int64_t Store::add_episode(const NewWorkEpisode& episode, std::span<const float> vector) {
  // Both texts are made before the transaction opens, so a failure here leaves nothing begun.
  const std::string patterns = dump_json(nlohmann::json(episode.patterns_used));
  const std::string details = dump_json(episode.details);  // compact; nlohmann keeps keys sorted
  sqlite::Transaction tx(db_, sqlite::TxMode::write);
  execute(
      "INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, details, duration_secs, patterns_used, "
      "created_at, embed_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {episode.kind, episode.goal_id, episode.task_id, episode.outcome, episode.summary, details,
       episode.duration_secs, patterns, now(), episode.embed_text});
  // Read straight after the insert, since a later insert on the same connection would replace the
  // value.
  const int64_t id = db_.last_insert_rowid();
  vec_db().execute("INSERT INTO episode_vec (rowid, embedding) VALUES (?1, ?2)", {id, embed::vec_to_blob(vector)});
  tx.commit();
  return id;
}

WorkEpisode Store::episode(int64_t id) {
  auto found = sqlite::query_optional(db_, fmt::format("SELECT {} FROM episodes e WHERE e.id = ?1", kEpisodeColumns),
                                      {id}, episode_from_row);
  if (!found) fail("no episode {}", id);
  return std::move(*found);
}

// Newest first by id. SQLite takes a negative limit as no limit.
std::vector<WorkEpisode> Store::recent_episodes(int64_t limit) {
  return sqlite::query_rows(db_, fmt::format("SELECT {} FROM episodes e ORDER BY e.id DESC LIMIT ?1", kEpisodeColumns),
                            {limit}, episode_from_row);
}

// Oldest first. An episode leaves this list once mark_episode_reflected gives it a time.
std::vector<WorkEpisode> Store::unreflected_episodes() {
  return sqlite::query_rows(
      db_, fmt::format("SELECT {} FROM episodes e WHERE e.reflected_at IS NULL ORDER BY e.id", kEpisodeColumns), {},
      episode_from_row);
}

// Marking an episode again moves its time forward, and an id that matches no episode changes
// nothing and raises no error.
void Store::mark_episode_reflected(int64_t id) {
  execute("UPDATE episodes SET reflected_at = ?2 WHERE id = ?1", {id, now()});
}

// The k nearest vectors are picked first and filtered afterwards, so fewer than k durations may
// come back: with k = 5, if two neighbours are replans and one is a failed task, at most two
// remain. A distance equal to max_distance still counts. The query sets no order for the result.
std::vector<int64_t> Store::passed_task_durations_near(std::span<const float> vector, int64_t k, double max_distance) {
  return sqlite::query_rows(
      vec_db(),
      "SELECT e.duration_secs\n"
      "FROM (SELECT rowid, distance FROM episode_vec WHERE embedding MATCH ?1 AND k = ?2) v\n"
      "JOIN episodes e ON e.id = v.rowid\n"
      "WHERE e.kind = 'task' AND e.outcome = 'pass' AND e.duration_secs IS NOT NULL AND v.distance <= ?3",
      {embed::vec_to_blob(vector), k, max_distance}, sqlite::first_int64);
}

}  // namespace qb::core::store
