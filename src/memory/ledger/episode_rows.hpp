// What insert_episode writes for an episode, built ahead of the writing: the episode alone
// decides it, so a bulk store builds the rows on the work pool while it stores earlier ones.
#pragma once

#include <optional>
#include <string>

#include "memory/episode.hpp"
#include "memory/learnlog/event.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::ledger {

// The episode's JSON and its learned event.
struct EpisodeRows {
  std::string json;
  learnlog::LearnedEvent learned;
};
EpisodeRows episode_rows(const Episode& episode);
// insert_episode with the episode's rows built beforehand.
bool insert_episode(Ledger& ledger, const Episode& episode, const EpisodeRows& rows, bool pulled,
                    const std::optional<std::string>& session_id);

}  // namespace qb::memory::ledger
