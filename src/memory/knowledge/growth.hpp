// Two small lists of the knowledge view: the learnings agents used most, and how many learnings
// were added in each recent week (weeks run Monday to Sunday by UTC dates).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/episode.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::memory::knowledge {

// {"kind","text","uses"} for each episode of `ranked`, in order, that has at least one use; at
// most `limit`. Never fails.
std::vector<Json> top_learnings(const std::vector<const Episode*>& ranked,
                                const std::unordered_map<std::string, uint64_t>& uses, size_t limit);

// The Monday (UTC) of the week holding `t`.
std::chrono::sys_days week_of(Time t);

// {"added","total","week"} for weeks first_week + i*7 days, i in [from, to]; total runs from
// `before`. Never fails.
std::vector<Json> weekly_growth(std::chrono::sys_days first_week, const std::vector<Time>& times, uint64_t before,
                                int from, int to);

}  // namespace qb::memory::knowledge
