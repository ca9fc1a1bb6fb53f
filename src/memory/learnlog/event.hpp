// The learning event: one thing that happened to one learning (learned, served, graded,
// superseded by another learning, retired), its stored JSON form, its canonical form and its
// content id, so that the same event written twice, on any device, is stored once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "memory/episode.hpp"
#include "memory/research/orderings.hpp"
#include "memory/research/record.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::learnlog {

enum class EventScope { private_, project, shared };
constexpr auto enum_words(EventScope) {
  return word_table<EventScope>(
      "EventScope", {{EventScope::private_, "private"}, {EventScope::project, "project"}, {EventScope::shared, "shared"}});
}
// Grade (correct, partial, wrong) is shared with the proof level.

// The payload of a learned event: an episode or a research record.
struct Learning {
  std::variant<Episode, research::Research> record;
  bool operator==(const Learning&) const = default;
};

struct Learned {
  Learning learning;
  bool operator==(const Learned&) const = default;
};
struct Served {
  std::string learning;
  std::optional<std::string> session;
  std::string mode;
  std::optional<std::string> query;
  bool operator==(const Served&) const = default;
};
struct Graded {
  std::string learning;
  research::Grade grade = research::Grade::correct;
  std::string signal;
  std::optional<std::string> session;
  bool operator==(const Graded&) const = default;
};
struct SupersededBy {
  std::string learning;
  std::string by;
  std::string why;
  bool operator==(const SupersededBy&) const = default;
};
struct Retired {
  std::string learning;
  std::string why;
  bool operator==(const Retired&) const = default;
};

// Variant order is the order of the type names in errors.
using Body = std::variant<Learned, Served, Graded, SupersededBy, Retired>;

// "learned", "served", "graded", "superseded_by", "retired".
std::string_view body_type(const Body& body);
// The learning the body is about; empty for a learned body (its learning is the event's id).
std::string_view body_learning(const Body& body);

struct Event {
  std::string id;
  std::string at;
  std::string by;
  EventScope scope = EventScope::private_;
  Body body;
  bool operator==(const Event&) const = default;
};

// The event with these fields and its content id. Never fails.
Event new_event(std::string at, std::string by, EventScope scope, Body body);
// 64 lower-case hex digits: SHA-256 of the canonical JSON of {at, body, by, scope}. Never fails.
std::string event_id(std::string_view at, std::string_view by, EventScope scope, const Body& body);
// Compact JSON with object members sorted by key bytes at every level. Never fails.
std::string canonical_json(const Json& value);

// An episode's learned event as stored: its id, scope and text (event_json). The learning's
// content alone decides them, so bulk stores build them on the work pool.
struct LearnedEvent {
  std::string id;
  EventScope scope = EventScope::private_;
  std::string json;
};
// The learned event of an episode: at = created_at, by = "author:" + author, scope shared in
// the team space and private otherwise. Never fails.
LearnedEvent learned_event(const Episode& episode);
// learned_event of an episode whose episode_json is `episode_text`, which its stored form holds.
LearnedEvent learned_event(const Episode& episode, std::string_view episode_text);

// The body as a JSON value: "type" first, then the variant's members; absent ones left out.
OrderedJson body_to_json(const Body& body);
// The stored form: {"id","at","by","scope","body"} in that order, no white space.
std::string event_json(const Event& event);
// Reads one stored event strictly (only white space may follow it); members in any order,
// unknown members skipped, the id taken as read. Throws qb::Error naming the fault.
Event event_from_json(std::string_view text);
// The direct reading of texts exactly as event_json writes them; nothing for any other text
// (event_from_json then reads it strictly). Exposed for tests.
std::optional<Event> read_written_event(std::string_view text);

// An event other than learned, as views into its written text, for the replay (which reads the
// whole log on every request without copying each text). `a` and `b` hold: served, the mode;
// graded, the signal; superseded_by, by and why; retired, the why.
struct EventView {
  std::string_view id, at, by, learning, a, b;
  size_t type = 0;  // index of the body type, as in Body
  research::Grade grade = research::Grade::correct;
};
// Nothing for a learned event and for any text not exactly in the written form without escapes
// (read those with event_from_json).
std::optional<EventView> view_written_event(std::string_view text);

}  // namespace qb::memory::learnlog
