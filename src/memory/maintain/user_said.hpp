// Guidance the user never gave: a "User guidance: " learning whose words stand in its session's
// transcript only inside blocks the agent or its tools put into user messages is retired. Each
// learning is checked once, when its transcript can be found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "memory/maintain/marks.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::maintain {

// The why of the retirement.
inline constexpr std::string_view kNotSaidByUser =
    "not said by the user: it came from a background agent's report in the prompt";

// Checks the unchecked, active guidance learnings recorded in a session against that session's
// transcript; returns how many were retired. Throws the ledger's errors; a transcript that cannot
// be found or read leaves its learnings for the next run.
size_t user_said_check(ledger::Ledger& ledger, const EpisodeMap& episodes, const TextMap& episode_sessions);

// The texts of the user lines of a transcript (JSON Lines), in order.
std::vector<std::string> user_texts(std::string_view transcript);
// The text of one parsed user line: a string content as it is, or the "text" items of an array
// content joined by line feeds; nothing for any other content or an array without text items.
std::optional<std::string> user_line_text(const Json& line);

}  // namespace qb::memory::maintain
