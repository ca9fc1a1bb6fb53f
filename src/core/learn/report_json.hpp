// The JSON forms of what a learning step did, as the interfaces answer them: one builder, the
// differences between the interfaces as its parameters.
#pragma once

#include <nlohmann/json.hpp>

#include "core/learn/learning.hpp"
#include "core/learn/pattern_upkeep.hpp"

namespace qb::core::learn {

// {"change", "pattern"}: "added", "merged" (the rule was folded into a similar stored pattern)
// or "matches_rejected", and the pattern as it now stands.
nlohmann::json to_json(const MergeOutcome& change);

// Which members a report's form holds.
struct LearnReportForm {
  enum class Patterns {
    none,     // no member for the reflector's results
    changes,  // "patterns": every change, as to_json(MergeOutcome)
    learned,  // "learned": the new patterns alone, as plain patterns; updates and rejected matches left out
  };
  Patterns patterns = Patterns::changes;
  bool episode_id = true;     // "episode_id": the episode recorded
  bool error_as_null = true;  // "reflect_error" null when the review did not fail, rather than left out
};

// The report in `form`, the reflector's results in its order. The default form is the learning
// object of the coding agents' tools: {"episode_id", "patterns", "reflect_error"}.
nlohmann::json to_json(const LearnReport& report, const LearnReportForm& form = {});

}  // namespace qb::core::learn
