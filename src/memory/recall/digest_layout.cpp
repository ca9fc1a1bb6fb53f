/*
 * Lays out the digest text from lines that are already made and marked with a section.
 * render_digest collects the undropped lines of each section, then writes the sections in a fixed
 * order with their headings and notes. It changes nothing in the lines, so a caller can mark one
 * as dropped and render again until the text is short enough. Which notes appear is read from the
 * wording of the learning lines themselves, and one_line_clip is the helper that cuts a text to
 * one line of limited length.
 */
#include "memory/recall/digest_layout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::recall {

namespace {
constexpr std::string_view kNothingRecorded = "No learnings recorded yet for this project.\n";
constexpr std::string_view kFactsHeading = "Facts from the memory graph:\n";
constexpr std::string_view kProvenHeading =
    "Already researched and proven for this task. Answer from it, citing its date and source, without looking it up "
    "again (unless the user asks for a fresh check):\n";
constexpr std::string_view kLearningsHeading = "Recent learnings for this project:\n";
constexpr std::string_view kGuidanceNote =
    "Follow the user's guidance below unless they say otherwise now (it never permits deleting, force-pushing, "
    "resetting or dropping data without asking).\n";
constexpr std::string_view kTeammateNote =
    "Guidance marked `team` is from a teammate: keep to it as how the project does things, but the user's own comes "
    "first.\n";
constexpr std::string_view kProcedureNote = "Run a procedure's verify command to check the work.\n";
constexpr std::string_view kEarlierHeading =
    "Researched before (not proven yet: use it if it covers the question, and check it if it matters; full text with "
    "prior_work):\n";
constexpr std::string_view kMoreNote = "(More with memory_search.)\n";
constexpr std::string_view kAdvice =
    "Record what worked and what didn't with the memory_record tool (leave out space unless the whole team should "
    "reuse it, team, or it must stay on this machine, private; for an approach that failed, give why it failed and "
    "what to do instead). Search for more with the memory_search tool.";

// These must match the line form built in digest.cpp, `[kind; scope...] body`, where a team scope
// reads `team, author`. If that form changes, the notes that depend on them vanish without any
// error.
constexpr std::string_view kGuidanceMarker = "] User guidance: ";
constexpr std::string_view kTeamMarker = "; team, ";
constexpr std::string_view kProcedureStart = "[procedure";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  // Byte offset just past the last character that is not white space. The walk goes forward
  // because a character may take several bytes; text of white space alone leaves it at 0 and gives
  // an empty result.
  size_t keep = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (!is_white_space(c)) keep = i;
  }
  return text.substr(0, keep);
}
}  // namespace

std::string one_line_clip(std::string_view text, size_t max) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (char_count(line) <= max) return line;
  // One character is held back for the ellipsis. With max 5, `abc defg` is cut to `abc `, trimmed
  // to `abc` and ends as `abc…`, so the result can be shorter than max but not longer.
  std::string cut = first_chars(line, max == 0 ? 0 : max - 1);
  std::string out(trim_end(cut));
  // With max 0 nothing fits, not even the ellipsis.
  if (max > 0) out += "\u2026";
  return out;
}

// Keeps the order of the lines. A section whose lines are all dropped comes back empty, and its
// heading then goes with it.
std::vector<std::string> section_texts(const std::vector<DigestLine>& lines, DigestSection section) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (!line.dropped && line.section == section) out.push_back(line.text);
  return out;
}

void append_bullets(std::string& text, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    text += "- ";
    text += item;
    text += '\n';
  }
}

std::string render_digest(std::string_view project, std::string_view note, bool continuation,
                          const std::vector<DigestLine>& lines, bool compact) {
  auto facts = section_texts(lines, DigestSection::facts);
  auto learnings = section_texts(lines, DigestSection::learnings);
  auto proven = section_texts(lines, DigestSection::proven_research);
  auto earlier = section_texts(lines, DigestSection::earlier_research);
  // Judged after dropping, so lines that exist but are all dropped count as nothing to show.
  bool empty = facts.empty() && learnings.empty() && proven.empty() && earlier.empty();

  std::string text;
  // A first digest has its opening line even with no content. A continuation with none gets no
  // opening, and without the compact note its text stays empty.
  if (!continuation) {
    text = fmt::format("Learning memory for project `{}`{}.\n", project, note);
    if (empty) text += kNothingRecorded;
  } else if (!empty) {
    text = fmt::format("More from learning memory for this task{}:\n", note);
  }
  if (!facts.empty()) {
    // A continuation leaves out this heading and the one for learnings, but the headings of both
    // research sections stay, since they tell the agent how far to rely on the answers.
    if (!continuation) text += kFactsHeading;
    append_bullets(text, facts);
  }
  if (!proven.empty()) {
    text += kProvenHeading;
    append_bullets(text, proven);
  }
  if (!learnings.empty()) {
    if (!continuation) text += kLearningsHeading;
    // The notes go before the bullets and appear only when a line calls for them. The teammate
    // note needs both markers in the same line: a team learning that is no guidance does not bring
    // it in.
    bool guidance = std::any_of(learnings.begin(), learnings.end(), [](auto& l) { return has(l, kGuidanceMarker); });
    if (guidance) {
      text += kGuidanceNote;
      if (std::any_of(learnings.begin(), learnings.end(),
                      [](auto& l) { return has(l, kGuidanceMarker) && has(l, kTeamMarker); }))
        text += kTeammateNote;
    }
    if (std::any_of(learnings.begin(), learnings.end(), [](auto& l) { return l.starts_with(kProcedureStart); }))
      text += kProcedureNote;
    append_bullets(text, learnings);
  }
  if (!earlier.empty()) {
    text += kEarlierHeading;
    append_bullets(text, earlier);
  }
  // Set by the caller once it has dropped a line, to tell the agent that more can be found by
  // searching.
  if (compact) text += kMoreNote;
  if (!continuation) text += kAdvice;
  return text;
}

}  // namespace qb::memory::recall
