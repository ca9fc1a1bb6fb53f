// Which of an agent's conversations a new session created: the agents do not say, so the
// newest conversation that appeared since the agent started, and that no other tab owns yet,
// is taken to be its own.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.hpp"

namespace qb::session::agents {

// A conversation an agent keeps: its id and when it last changed.
struct Candidate {
  std::string id;
  Time time;
};

// The id of the candidate with the greatest time at or after `threshold` whose id is not in
// `claimed`; of equal times the one later in the list. Nothing when none qualifies.
inline std::optional<std::string> pick_newest_unclaimed(const std::vector<Candidate>& candidates, Time threshold,
                                                        const std::vector<std::string>& claimed) {
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (c.time < threshold || std::ranges::find(claimed, c.id) != claimed.end()) continue;
    if (!best || c.time >= best->time) best = &c;
  }
  if (!best) return std::nullopt;
  return best->id;
}

}  // namespace qb::session::agents
