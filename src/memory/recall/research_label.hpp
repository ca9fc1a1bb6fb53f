// How far earlier web research can be trusted, as one short label ("L2, proven", "L1, unproven,
// 45 days old, may be out of date"), and the record that research was put before an agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memory/learnlog/research.hpp"
#include "platform/time.hpp"

namespace qb::memory::recall {

// Age below which research counts as fresh: 30 days, in seconds.
inline constexpr int64_t kFreshSeconds = 2'592'000;

// "L{level}{level text}{age text}" for the hit at `now`. Never fails.
std::string proof_label(const learnlog::ResearchLearningHit& hit, Time now);

// Appends a served event (scope project; the query cut to 400 characters) for the research
// learning; mode "answer" also counts a research_reused telemetry event. Throws the write's error.
void record_research_served(ledger::Ledger& ledger, std::string_view learning, const std::optional<std::string>& session,
                            std::string_view query, std::string_view mode);

}  // namespace qb::memory::recall
