// Work episodes: finished pieces of experience (a task attempt, a replaced plan, a rating, a web
// test run) kept with a vector of their embed text so later work can find similar ones, and
// queued until the reflector has reviewed them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/store.hpp"

namespace qb::core::learn {

struct NewWorkEpisode {
  store::EpisodeKind kind = store::EpisodeKind::task;
  std::optional<std::string> goal_id;
  std::optional<std::string> task_id;
  store::EpisodeOutcome outcome = store::EpisodeOutcome::pass;
  std::string summary;
  nlohmann::json details = nlohmann::json::object();
  std::optional<int64_t> duration_secs;
  std::vector<std::string> patterns_used;
  std::string embed_text;
};

struct WorkEpisode {
  int64_t id = 0;
  store::EpisodeKind kind = store::EpisodeKind::task;
  std::optional<std::string> goal_id;
  std::optional<std::string> task_id;
  store::EpisodeOutcome outcome = store::EpisodeOutcome::pass;
  std::string summary;
  nlohmann::json details;  // null when the stored text is not JSON
  std::optional<int64_t> duration_secs;
  std::vector<std::string> patterns_used;
  std::optional<Time> reflected_at;  // none while waiting for review
  Time created_at;
};

// Stores the episode and its vector in one transaction, the embedding computed first, so an
// episode is never left without its vector. Returns the new row id.
int64_t record_episode(store::Store& store, const NewWorkEpisode& episode);
// "no episode {}" when absent.
WorkEpisode get_episode(store::Store& store, int64_t id);
// The newest first, at most `limit`.
std::vector<WorkEpisode> recent_episodes(store::Store& store, int64_t limit);
// Every episode not yet reviewed, oldest first.
std::vector<WorkEpisode> unreflected_episodes(store::Store& store);
// Stamps the episode as reviewed now; an unknown id changes nothing.
void mark_episode_reflected(store::Store& store, int64_t id);

}  // namespace qb::core::learn
