// The part of a session transcript that no turn summary has read yet (the meta mark
// "summarised:{session}" counts the lines read), whether it is worth a summary, and the transcript
// rendered as short readable lines for the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/ledger.hpp"

namespace qb::memory::transcript {

// "summarised:{session}".
std::string summary_mark_key(std::string_view session);

struct TranscriptWindow {
  std::vector<std::string_view> lines;  // the lines after the mark, views into the text
  uint64_t total = 0;                   // lines of the whole text
};
// Lines end at "\n" (a final "\n" starts no further line); a missing or
// unreadable mark is 0. Throws the ledger's error.
TranscriptWindow unsummarised_lines(ledger::Ledger& ledger, std::string_view session, std::string_view text);

// The lines joined with "\n".
std::string join_window(const std::vector<std::string_view>& lines);
// How often the exact text "type":"tool_use" occurs.
size_t tool_use_count(std::string_view text);
// Enough tool uses in the new lines and something a summary could learn from.
bool summary_due(ledger::Ledger& ledger, std::string_view session, std::string_view text, size_t min_tool_uses);

// The text itself when it has at most n characters, else its first n and "…".
std::string clip_chars(std::string_view text, size_t n);
// USER/AGENT/TOOL/TOOL ERROR lines of the user and assistant lines; the last 40,000 bytes when longer.
std::string transcript_to_text(std::string_view text);
// The first line's readable "timestamp", in UTC with whole seconds and "Z".
std::optional<std::string> first_transcript_time(std::string_view text);

}  // namespace qb::memory::transcript
