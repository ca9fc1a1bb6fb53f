/*
 * Stores episodes in one table and their embedding vectors in another, tied together by the same
 * row id, and reads them back through one shared column list and row reader. A new episode starts
 * with no reflected_at, which keeps it in the list of unreflected ones until it is marked.
 */
#include "core/learn/work_episodes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/embed/embedder.hpp"

namespace qb::core::learn {

namespace {

// episode_from_row reads these by position, from 0 for e.id to 10 for e.created_at, so both must
// change together.
constexpr std::string_view kColumns =
    "e.id, e.kind, e.goal_id, e.task_id, e.outcome, e.summary, e.details, e.duration_secs, e.patterns_used, "
    "e.reflected_at, e.created_at";

WorkEpisode episode_from_row(const sqlite::Stmt& row) {
  WorkEpisode e;
  e.id = row.int64(0);
  e.kind = sqlite::enum_column<store::EpisodeKind>(row, 1);
  e.goal_id = row.opt_text(2);
  e.task_id = row.opt_text(3);
  e.outcome = sqlite::enum_column<store::EpisodeOutcome>(row, 4);
  e.summary = row.text(5);
  // Parsing runs with exceptions off: text that isn't JSON leaves details null instead of failing
  // the whole read.
  e.details = nlohmann::json::parse(row.text(6), nullptr, false);
  if (e.details.is_discarded()) e.details = nullptr;
  e.duration_secs = row.opt_int64(7);
  nlohmann::json used = nlohmann::json::parse(row.text(8), nullptr, false);
  // All or nothing: ["a", "b"] gives two entries, while ["a", 3] leaves patterns_used empty.
  if (used.is_array() && std::all_of(used.begin(), used.end(), [](const auto& v) { return v.is_string(); }))
    for (const auto& v : used) e.patterns_used.push_back(v.get<std::string>());
  e.reflected_at = row.opt_time(9);
  e.created_at = row.time(10);
  return e;
}

std::vector<WorkEpisode> read_all(sqlite::Stmt& q) {
  std::vector<WorkEpisode> out;
  while (q.step()) out.push_back(episode_from_row(q));
  return out;
}

}  // namespace

int64_t record_episode(store::Store& store, const NewWorkEpisode& episode) {
  const std::string patterns = nlohmann::json(episode.patterns_used).dump();
  const std::string details = episode.details.dump();  // compact; nlohmann keeps keys sorted
  // Embedding comes before the transaction opens, so a failure here has written nothing.
  const std::vector<float> vector = embed::embed(episode.embed_text);
  const auto bytes = embed::vec_to_blob(vector);
  const Time at = now();
  sqlite::Transaction tx(store.db());
  store.execute(
      "INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, details, duration_secs, patterns_used, "
      "created_at, embed_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {episode.kind, episode.goal_id, episode.task_id, episode.outcome, episode.summary, details,
       episode.duration_secs, patterns, at, episode.embed_text});
  // Must be read before the next insert, which would replace the connection's last row id.
  const int64_t id = store.db().last_insert_rowid();
  store.execute("INSERT INTO episode_vec (rowid, embedding) VALUES (?1, ?2)",
                {id, sqlite::Blob(bytes.begin(), bytes.end())});
  tx.commit();
  return id;
}

WorkEpisode get_episode(store::Store& store, int64_t id) {
  sqlite::Stmt q(store.db(), fmt::format("SELECT {} FROM episodes e WHERE e.id = ?1", kColumns));
  q.bind(1, id);
  if (!q.step()) fail("no episode {}", id);
  return episode_from_row(q);
}

std::vector<WorkEpisode> recent_episodes(store::Store& store, int64_t limit) {
  sqlite::Stmt q(store.db(), fmt::format("SELECT {} FROM episodes e ORDER BY e.id DESC LIMIT ?1", kColumns));
  q.bind(1, limit);
  return read_all(q);
}

// Oldest first, the reverse of recent_episodes.
std::vector<WorkEpisode> unreflected_episodes(store::Store& store) {
  sqlite::Stmt q(store.db(),
                 fmt::format("SELECT {} FROM episodes e WHERE e.reflected_at IS NULL ORDER BY e.id", kColumns));
  return read_all(q);
}

// Marking again moves the time forward; an id without a row changes nothing.
void mark_episode_reflected(store::Store& store, int64_t id) {
  store.execute("UPDATE episodes SET reflected_at = ?2 WHERE id = ?1", {id, now()});
}

}  // namespace qb::core::learn
