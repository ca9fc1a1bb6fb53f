// The trust summary of the knowledge view: active learnings and research per trust level, the
// split of gradings, the corrections (wrong gradings, newest first), the user's guidance with
// whether it was confirmed, the kept procedures, and the count of shares refused for secrets.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::memory::knowledge {

struct LearningSummary {
  std::vector<Json> corrections;  // at most 12
  std::vector<Json> procedures;   // at most 12
  Json trust;                     // {"learnings": [4 counts], "research": [4 counts]}
  Json grades;                    // {"correct", "partial", "wrong"}
  Json guidance;                  // {"confirmed", "items" (at most 12), "total"}
  uint64_t shares_refused = 0;
};

// The summary over `episodes` (in the caller's order) with their use counts, at `now`. Reads the
// ledger only; throws the errors of the learning log and of the meta table.
LearningSummary learning_summary(ledger::Ledger& ledger, const std::vector<Episode>& episodes,
                                 const std::unordered_map<std::string, uint64_t>& uses, Time now = qb::now());

}  // namespace qb::memory::knowledge
