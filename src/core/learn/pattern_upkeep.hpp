// Pattern upkeep on top of the task store: adding a pattern or folding it into the stored
// one it restates, the nearest-trigger search, and the weekly decay that ages unused patterns
// and prunes the weak unapproved ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/store.hpp"
#include "platform/time.hpp"

namespace qb::core::learn {

struct MergeOutcome {
  enum class Kind { added, reinforced, matches_rejected };
  friend constexpr auto enum_words(Kind) {
    return word_table<Kind>(
        "Kind", {{Kind::added, "added"}, {Kind::reinforced, "reinforced"}, {Kind::matches_rejected, "matches_rejected"}});
  }
  Kind kind = Kind::added;
  store::Pattern pattern;  // as it now stands (as read, for matches_rejected)
};

struct PatternHit {
  store::Pattern pattern;
  float similarity = 0;  // 1 - cosine distance
};

// Adds the pattern, or reinforces the stored pattern of the same scope whose trigger-and-guidance
// text embeds at 0.9 or more with the proposal's; a restated rejected pattern is left alone.
// Every embedding is computed before the first write; a new row and its vector are written in
// one transaction. Fails with "pattern trigger and guidance must not be empty" or "a {} pattern
// needs a scope value".
MergeOutcome merge_pattern(store::Store& store, const store::NewPattern& proposal);

// A pattern the user teaches: texts trimmed, scope value trimmed and lower-cased, confidence 0.8,
// approved, origin user.
MergeOutcome add_user_pattern(store::Store& store, std::string_view trigger, std::string_view guidance, store::Scope scope,
                              std::string_view scope_value);

// The k patterns whose trigger vector is nearest to `vector`, nearest first.
std::vector<PatternHit> nearest_patterns(store::Store& store, std::span<const float> vector, int64_t k);

struct DecayResult {
  uint64_t decayed = 0;
  uint64_t pruned = 0;
};

// Lowers every pattern by 0.05 per whole week since the later of its last decay and last use,
// then deletes the patterns below 0.2 that are not approved.
DecayResult decay_and_prune(store::Store& store, Time now);

}  // namespace qb::core::learn
