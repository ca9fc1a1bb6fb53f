/*
 * Builds the text that a signature of a team learning is made and checked over. Every public text
 * function goes through episode_tagged_text, so they differ in the tag alone. Field order,
 * escaping and separators must stay as they are, since any change gives other bytes and existing
 * signatures would no longer match.
 */
#include "memory/teamsync/signing.hpp"

#include <algorithm>

#include "platform/text/enum_words.hpp"

namespace qb::memory::teamsync {

namespace {

// Backslashes doubled first, then line feeds written as "\n", so fields split apart again on
// line feeds alone.
void append_escaped(std::string& out, std::string_view field) {
  // Runs without either byte are appended whole: the texts are checked for every learning received.
  for (size_t at = 0; at < field.size();) {
    // With no special byte left, find_first_of gives npos, and min turns that into the end of the
    // field.
    const size_t special = std::min(field.find_first_of("\\\n", at), field.size());
    out.append(field, at, special - at);
    if (special == field.size()) break;
    out += field[special] == '\\' ? "\\\\" : "\\n";
    at = special + 1;
  }
}

}  // namespace

// Escaping keeps field borders clear: unescaped, text "a" with why "b LF c" would read the same as
// text "a LF b" with why "c". An absent optional field and an empty one give the same text.
std::string episode_tagged_text(const Episode& e, std::string_view tag) {
  const std::string_view fields[] = {tag,
                                     e.uuid,
                                     e.team ? std::string_view(*e.team) : std::string_view(),
                                     e.by ? std::string_view(*e.by) : std::string_view(),
                                     e.created_at,
                                     word(e.kind),
                                     e.project ? std::string_view(*e.project) : std::string_view(),
                                     e.text,
                                     e.why ? std::string_view(*e.why) : std::string_view(),
                                     e.instead ? std::string_view(*e.instead) : std::string_view()};
  std::string out;
  // Starts at the number of fields to leave room for the line feeds: ten fields need nine.
  size_t size = std::size(fields);
  for (std::string_view field : fields) size += field.size();
  out.reserve(size);  // more only for escapes
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) out += '\n';
    append_escaped(out, fields[i]);
  }
  return out;
}

std::string legacy_signing_text(const Episode& episode) { return episode_tagged_text(episode, kSigningTag); }

std::array<std::string, 2> signing_texts(const Episode& episode) {
  return {episode_tagged_text(episode, kSigningTag), episode_tagged_text(episode, kAltSigningTag)};
}

// Works on its own copy and replaces both fields, so passing an absent value clears the one the
// episode had.
Episode episode_with_reasons(Episode episode, std::optional<std::string> why, std::optional<std::string> instead) {
  episode.why = std::move(why);
  episode.instead = std::move(instead);
  return episode;
}

}  // namespace qb::memory::teamsync
