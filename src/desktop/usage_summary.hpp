// The desktop's usage summary: the token report of the Claude Code transcripts with what the
// program saved added to it (lookups answered from earlier research, prompt-cache reads that
// stayed warm across a pause). A summary is handed out again for 60 seconds.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/json/json.hpp"

namespace qb::desktop {

// Tokens one answered research lookup counts as saved.
inline constexpr uint64_t kLookupSavedTokens = 1500;

// The summary: {"days", "tabs" (15 at most), "today", "total"}, by the computer's local days,
// with "answered" and "short_cache_default" in `total` and "lookup_saved_tokens",
// "cache_saved_tokens", "warm_hits", "saved_est_tokens" in both. `now` only decides whether the kept summary is still fresh.
// Errors: the memory settings' loader, "no home folder".
Json usage_summary(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Tokens saved by warm cache reads: round(max(1.15 x read - 0.75 x one-hour writes, 0)), capped
// at the largest 64-bit count.
uint64_t warm_cache_saved_tokens(uint64_t read_tokens, uint64_t written_1h_tokens);

}  // namespace qb::desktop
