// The upkeep pass: one synchronous run over every stored learning that marks duplicates, stale
// learnings and topics in episode_meta, retires guidance the user never gave and research of 180
// days or more, and reports what it found. It keeps nothing between runs: every run recomputes
// all marks from the ledger as it is.
#pragma once

#include <cstddef>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "memory/maintain/marks.hpp"
#include "memory/recall/models.hpp"

namespace qb::memory::maintain {

struct UpkeepReport {
  std::vector<RecurringTopic> recurring;  // in the order the groups were formed
  size_t episode_count = 0;
  size_t duplicate_count = 0;
  size_t stale_count = 0;
  size_t topic_count = 0;  // groups of two or more
  size_t research_retired = 0;
  size_t guidance_retired = 0;
};

// Research this many days old or more is retired.
inline constexpr int64_t kResearchMaxAgeDays = 180;

// Runs the pass on the caller's open ledger. The first error ends it and is thrown; what earlier
// steps wrote stays (learned and retired events; the marks are replaced all at once or not at all).
UpkeepReport run_upkeep(ledger::Ledger& ledger, recall::SearchModels& models = recall::builtin_models());

}  // namespace qb::memory::maintain
