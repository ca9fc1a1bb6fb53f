// Taking turns: in every run the sides go in an order that rotates from run to run, so each comes
// first as often as the others and the machine's noise hits them alike.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace qb::bench {

// Runs `sides`, the first being sides[run % n], then on round.
inline void in_turn(size_t run, const std::vector<std::function<void()>>& sides) {
  for (size_t k = 0; k < sides.size(); ++k) sides[(run + k) % sides.size()]();
}

}  // namespace qb::bench
