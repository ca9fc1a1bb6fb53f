// The learning record: a short text kept for later sessions, who made it, when, for which
// project, and whether it stays on this machine or is shared with a team. One compact JSON form
// serves the ledger, learned events, team records, backups and uploads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memory/procedure.hpp"
#include "platform/json/json.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::memory {

// Whether a learning stays on this machine or is shared with a team.
enum class Space { private_, team };
constexpr auto enum_words(Space) {
  return word_table<Space>("Space", {{Space::private_, "private"}, {Space::team, "team"}});
}

enum class Kind { worked, failed, decision, environment, note, procedure };
constexpr auto enum_words(Kind) {
  using enum Kind;
  return word_table<Kind>("Kind", {{worked, "worked"},
                                   {failed, "failed"},
                                   {decision, "decision"},
                                   {environment, "environment"},
                                   {note, "note"},
                                   {procedure, "procedure"}});
}

struct Episode {
  std::string uuid;
  std::string author;
  std::string created_at;
  Space space = Space::private_;
  std::string text;
  Kind kind = Kind::note;
  std::optional<std::string> project;
  std::optional<std::string> why;
  std::optional<std::string> instead;
  std::optional<std::string> team;
  std::optional<std::string> by;
  std::optional<std::string> sig;
  std::optional<std::string> agent;
  std::optional<Procedure> procedure;
  bool operator==(const Episode&) const = default;
};

// A fresh episode: new random uuid, created now (whole seconds, "Z"), text trimmed.
Episode new_episode(std::string author, Space space, Kind kind, std::optional<std::string> project,
                    std::string_view text);
// The kind a user, agent or model wrote: trimmed, ASCII lower-cased; "worked"/"success",
// "failed"/"failure", "decision", "env"/"environment", "procedure"; any other word is a note.
Kind parse_kind(std::string_view text);
// "private" or "team" (trimmed, case-sensitive); else fails with
// "unknown memory space `{}` (use private or team)".
Space parse_space(std::string_view text);

// Compact JSON, members in declared order, absent optional members left out. Never fails.
std::string episode_json(const Episode& e);
// The same members as a JSON value, for callers that compose larger documents.
Json episode_to_value(const Episode& e);
OrderedJson episode_to_ordered(const Episode& e);
// Reads one episode; only white space may follow it.
Episode episode_from_json(std::string_view text);
// Reads an episode nested in a parsed document (object or positional array).
Episode episode_from_value(const JsonDocument& doc, const Json& value);

}  // namespace qb::memory
