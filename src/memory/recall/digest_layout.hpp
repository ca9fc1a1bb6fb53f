// The layout of the recall digest: the lines gathered for a coding agent (graph facts, proven
// research, learnings, earlier research) laid out under their headings with the notes and advice
// that depend on them; a shorter continuation form for later prompts of the same session; and
// the one-line clip every digest line goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/columns.hpp"

namespace qb::memory::recall {

// The block a digest line belongs to.
enum class DigestSection : uint8_t { facts = 0, learnings = 1, proven_research = 2, earlier_research = 3 };

struct DigestLine {
  std::string text;  // one line, no line feed
  bool dropped = false;
  DigestSection section = DigestSection::facts;
  uint8_t priority = 0;  // the lowest is dropped first when the text is too long
  bool operator==(const DigestLine&) const = default;
};

// The digest text. `continuation`: a later call of the session (no project heading, no block
// headings for facts and learnings, no advice; empty when there is nothing to show). `compact`:
// lines were dropped to fit, so the text ends with a pointer to the search tool. Never fails.
std::string render_digest(std::string_view project, std::string_view note, bool continuation,
                          const std::vector<DigestLine>& lines, bool compact);

// Line feeds made blanks; longer than `max` characters: the first max-1, trailing white space
// removed, and "…". Never more than `max` characters. Never fails.
std::string one_line_clip(std::string_view text, size_t max);

// Texts of the lines of `section` that are not dropped, in order.
std::vector<std::string> section_texts(const std::vector<DigestLine>& lines, DigestSection section);

// Appends "- {item}\n" for each item.
void append_bullets(std::string& text, const std::vector<std::string>& items);

// Characters of a UTF-8 text, as the columns helpers count them.
using qb::char_count;

}  // namespace qb::memory::recall
