// Text functions over episodes and memory replies: an episode's full text (indexed, embedded,
// shown and shared), the body of a team upload, straightened apostrophes and reply text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory/episode.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::text {

// The text, then "Why it failed: {why}" and "Instead: {instead}" as sentences when present.
std::string why_instead_text(const Episode& e);
// The episode as it is shown (printed, or sent to an agent): its text, why and instead each cut
// to the longest learning (core/text_limits.hpp) with a mark, as a ledger written before the
// limit was kept can hold far longer ones.
Episode shown(Episode e);
// One JSON line per episode; refuses a private episode ("refusing to upload private episode {}").
std::string check_upload(const std::vector<Episode>& episodes);
// U+2019 replaced by "'".
std::string straight_apostrophes(std::string_view text);
// The "text" strings of the content blocks of a reply, joined.
std::string content_text(const std::vector<Json>& blocks);

}  // namespace qb::memory::text
