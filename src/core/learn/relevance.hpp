// Which stored patterns fit a situation: the scope test of a pattern against a goal's or a
// query's context, and the ranked lookup the planner and the pattern search use.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/learn/pattern_upkeep.hpp"
#include "core/llm/pattern_context.hpp"

namespace qb::core::learn {

// Global always; repo when the context's repo equals the value (letter case ignored); language
// when a context language equals it or, failing that, a word of the context text does; site when
// the context text contains the value.
bool pattern_applies(const llm::PatternContext& context, const store::Pattern& pattern);

// Up to `limit` non-rejected patterns that apply to the context among the 50 nearest to the
// text, with similarity at least 0.25, best score (similarity scaled by confidence) first.
std::vector<PatternHit> relevant_patterns(store::Store& store, std::string_view text, const llm::PatternContext& context,
                                          size_t limit);

}  // namespace qb::core::learn
