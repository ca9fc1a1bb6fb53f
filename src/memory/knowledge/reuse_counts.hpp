// How often kept web research replaced a new lookup: the active research kept and the served and
// graded events of research learnings, counted from the learning log.
#pragma once

#include <cstdint>

#include "memory/learnlog/research.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::knowledge {

struct ResearchStats {
  uint64_t research = 0;        // active research, one per distinct question and conclusion
  uint64_t answered = 0;        // served with mode "answer"
  uint64_t offered = 0;         // served with any mode but "answer" and "skip"
  uint64_t skipped = 0;         // served with mode "skip"
  uint64_t searched_again = 0;  // graded "looked up again after it was stopped"
  bool operator==(const ResearchStats&) const = default;
};

// The counts; superseded and retired research counts in all but `research`. Listing the active
// research also migrates the older tables and stores missing research vectors (with `embed`).
// Throws the first error of the ledger or the embedder.
ResearchStats research_stats(ledger::Ledger& ledger, const learnlog::EmbedFn& embed = {});

}  // namespace qb::memory::knowledge
