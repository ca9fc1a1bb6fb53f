// The structural check every learning passes before it is stored or shared, and the reading of
// team learnings from JSON Lines with it, so that a damaged or foreign record never enters the
// ledger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/episode.hpp"

namespace qb::memory::research {

// Throws the first fault, naming the episode by its uuid: a uuid that is no UUID, a blank
// author, a created_at that is no RFC 3339 time, a blank text.
void check_episode(const Episode& episode);

struct TeamEpisodes {
  std::vector<Episode> accepted;  // in line order
  size_t rejected = 0;            // unreadable, private, failing the check, or by another author
};
// One episode a line; blank lines are skipped and not counted. Never fails.
TeamEpisodes parse_team_episodes(std::string_view text, const std::optional<std::string>& author);

}  // namespace qb::memory::research
