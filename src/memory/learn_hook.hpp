// The seam between storing an episode and the learning log: insert_episode calls it once for
// every newly stored episode, to write the episode's learned event.
#pragma once

#include "memory/episode.hpp"

namespace qb::memory {

class Ledger;

// Writes the learned event of a newly stored episode. Throws the store's error.
void learn_episode(Ledger& ledger, const Episode& episode);

}  // namespace qb::memory
