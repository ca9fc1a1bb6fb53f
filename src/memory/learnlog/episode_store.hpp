// Storing an episode: its ledger row and its learned event go in together, so the learning
// log never misses a stored episode. The rows can be built ahead of the writing: the episode
// alone decides them, so a bulk store builds them on the work pool while it stores earlier ones.
#pragma once

#include <optional>
#include <string>

#include "memory/episode.hpp"
#include "memory/learnlog/event.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::learnlog {

// Stores a new episode (origin "pulled" or "local") and writes its learned event; false when
// the uuid was already stored (nothing changes then).
bool insert_episode(ledger::Ledger& ledger, const Episode& episode, bool pulled,
                    const std::optional<std::string>& session_id);

// The episode's JSON and its learned event.
struct EpisodeRows {
  std::string json;
  LearnedEvent learned;
};
EpisodeRows episode_rows(const Episode& episode);
// insert_episode with the episode's rows built beforehand.
bool insert_episode(ledger::Ledger& ledger, const Episode& episode, const EpisodeRows& rows, bool pulled,
                    const std::optional<std::string>& session_id);
// insert_episode within a transaction that began on a ledger with no episodes and no events and
// stores episodes only through this: a uuid already stored came in with its learned event through
// this same call, so nothing is looked up (see ledger::DeferredIndexes).
bool insert_episode_into_empty(ledger::Ledger& ledger, const Episode& episode, const EpisodeRows& rows, bool pulled);

}  // namespace qb::memory::learnlog
