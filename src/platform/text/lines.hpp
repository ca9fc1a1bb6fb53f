// Line-oriented text files (one record a line): the lines that carry something.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The lines of `text` that are not blank, in order, each without its line ending (a line feed,
// and a carriage return right before it; a lone carriage return stays). A line is blank when
// nothing but Unicode white space is left after trimming; kept lines are not trimmed. A text
// that does not end in a line feed still has its last line. Never fails.
std::vector<std::string> non_blank_lines(std::string_view text);

// Every line of `text`, in order, as views into it: split at line feeds, a carriage return
// right before a line feed dropped (a lone one stays); a final line feed ends the last line
// rather than starting an empty one. Never fails.
std::vector<std::string_view> split_lines(std::string_view text);

// The text before its first line feed, a carriage return right before that line feed dropped;
// the whole text when it has no line feed.
std::string_view first_line(std::string_view text);

// What a one-line message shows of a reason that may run over several lines: its first line;
// when that line ends in a colon (the heading of a list, as "all LLM backends failed for plan:"),
// the items of the list under it follow, trimmed, the first after a space and the others after
// "; ": the next line that is not blank, and every later line with the same indentation (none
// when that line has none), so that an item's own further lines are left out ("... for plan:
// local: cannot reach the model; claude: no API key"). Never fails.
std::string reason_line(std::string_view text);

}  // namespace qb
