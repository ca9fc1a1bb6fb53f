// Work episodes as the learning loop writes them: finished pieces of experience (a task attempt,
// a replaced plan, a rating, a web test run), each kept with a vector of its embed text so later
// work can find similar ones; the store reads them back and keeps the review queue.
#pragma once

#include <cstdint>

#include "core/store/store.hpp"

namespace qb::core::learn {

// Embeds the episode's embed text first, then stores the episode and its vector together, so
// an episode is never left without its vector. Returns the new row id.
int64_t record_episode(store::Store& store, const store::NewWorkEpisode& episode);

}  // namespace qb::core::learn
