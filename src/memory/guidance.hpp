// Text helpers for what users and agents wrote: agent markup removed from prompts, near-duplicate
// texts, quoted procedure steps and the two leading segments of a team object name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qb::memory {

// The prompt without the blocks agents insert (system reminders, command echoes, ...), trimmed.
std::string strip_agent_markup(std::string_view text);
// The distinct lower-cased words (runs of letters and numbers) of the text.
std::unordered_set<std::string> word_set(std::string_view text);
// Dice and Jaccard of the word sets both at least 0.8; two texts without words are duplicates.
bool near_duplicate_text(std::string_view a, std::string_view b);
// Each text in backticks.
std::vector<std::string> procedure_text_parts(const std::vector<std::string>& texts);
// For "{prefix}{first}/{second}/{file}.jsonl": first and second; nothing for other names.
std::optional<std::pair<std::string_view, std::string_view>> split_object_key(std::string_view prefix,
                                                                               std::string_view name);

}  // namespace qb::memory
