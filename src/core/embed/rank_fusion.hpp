// Reciprocal rank fusion: rankings of one pool by different means (vector similarity, full-text
// match) summed into one score, each item taking from every ranking a share that falls with its
// place there.
#pragma once

#include <cstddef>

namespace qb::core::embed {

// The fusion constant: how slowly a ranking's share falls with the place.
inline constexpr size_t kRankFusionK = 60;

// An item's share from one ranking, `index` counted from 0: 1 / (60 + place), the place counted
// from 1, in 32-bit floats.
inline float rank_share(size_t index) { return 1.0f / static_cast<float>(kRankFusionK + index + 1); }

}  // namespace qb::core::embed
