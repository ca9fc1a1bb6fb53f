/*
 * Turns events into JSON text and back, and derives each event's id from its content. Writing goes
 * through body_to_json, which both the stored form (event_json) and the hashed form (event_id)
 * share, so a change there alters both. new_event builds an event and its id together, while
 * event_from_json checks the shape of the text field by field and reports the first problem
 * through the JsonDocument. The name tables below serve both directions.
 */
#include "memory/learnlog_event.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "memory/json_fields.hpp"

namespace qb::memory {

namespace {

// Positions in these tables carry meaning: the writers index them by enum value or by the variant
// index of Body, and the readers cast a position back to the enum. Reordering a table without its
// enum or variant would change the texts written, and with them the ids. For example, a Body
// holding its third alternative has index 2 and is written as "graded".
const std::vector<std::string_view> kScopeNames = {"private", "project", "shared"};
const std::vector<std::string_view> kGradeNames = {"correct", "partial", "wrong"};
const std::vector<std::string_view> kBodyTypes = {"learned", "served", "graded", "superseded_by", "retired"};
const std::vector<std::string_view> kLearningNames = {"episode", "research"};

// Both forms are written by the same serializer: no white space, escapes limited to \" \\ \b
// \t \n \f \r and \u00xx for the other control characters, everything else (slash, DEL,
// non-ASCII) as its own UTF-8 bytes. Invalid UTF-8 built in this process becomes U+FFFD in
// both forms alike, so an id always matches the stored text it belongs to.
template <typename J>
std::string dump_compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

OrderedJson learning_to_json(const Learning& learning) {
  OrderedJson out = OrderedJson::object();
  if (const auto* e = std::get_if<Episode>(&learning.record)) out["episode"] = episode_to_ordered(*e);
  else out["research"] = research_to_json(std::get<Research>(learning.record));
  return out;
}

Learning learning_from_value(const JsonDocument& doc, const Json& value) {
  if (!value.is_object())
    doc.fail_at(value, fmt::format("invalid type: {}, expected enum Learning", json_unexpected(value)));
  // Exactly one member is required, so `{}` and an object with both "episode" and "research" fail
  // here, and begin() below always has an entry to read.
  if (value.size() != 1) doc.fail_at(value, "invalid value: map, expected map with a single key");
  const std::string& name = value.begin().key();
  const Json& record = value.begin().value();
  if (name == "episode") return Learning{episode_from_value(doc, record)};
  if (name == "research") return Learning{research_from_value(doc, record)};
  doc.fail_at(value, unknown_variant_text(name, kLearningNames));
}

// Looks fields up by name, so members it does not ask for are ignored and their order in the text
// does not matter.
Body body_from_value(const JsonDocument& doc, const Json& value) {
  if (!value.is_object())
    doc.fail_at(value, fmt::format("invalid type: {}, expected internally tagged enum Body", json_unexpected(value)));
  auto find = [&](const char* name) -> const Json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  auto need = [&](const char* name) -> const Json& {
    if (const Json* v = find(name)) return *v;
    // Control must not come back from this call, since the lambda has no reference left to return.
    doc.fail_after(value, fmt::format("missing field `{}`", name));
  };
  auto str = [&](const char* name) { return string_value(doc, need(name)); };
  auto opt = [&](const char* name) -> std::optional<std::string> {
    const Json* v = find(name);
    // An absent field and an explicit null both read as no value.
    if (!v || v->is_null()) return std::nullopt;
    return string_value(doc, *v);
  };
  const Json& type_value = need("type");
  std::string type = string_value(doc, type_value);
  if (type == "learned") return Learned{learning_from_value(doc, need("learning"))};
  if (type == "served") {
    Served s;
    s.learning = str("learning");
    s.session = opt("session");
    s.mode = str("mode");
    s.query = opt("query");
    return s;
  }
  if (type == "graded") {
    Graded g;
    g.learning = str("learning");
    g.grade = static_cast<Grade>(variant_value(doc, need("grade"), "Grade", kGradeNames));
    g.signal = str("signal");
    g.session = opt("session");
    return g;
  }
  // Braced initialisation evaluates left to right, so a missing `learning` is reported before a
  // missing `by` or `why`.
  if (type == "superseded_by") return SupersededBy{str("learning"), str("by"), str("why")};
  if (type == "retired") return Retired{str("learning"), str("why")};
  doc.fail_at(type_value, unknown_variant_text(type, kBodyTypes));
}

}  // namespace

std::string_view scope_text(EventScope s) { return kScopeNames[static_cast<size_t>(s)]; }
std::string_view grade_text(Grade g) { return kGradeNames[static_cast<size_t>(g)]; }

std::string_view body_type(const Body& body) { return kBodyTypes[body.index()]; }

// The result is a view into `body` and must not outlive it. A learned body names no other
// learning, so it gives an empty view.
std::string_view body_learning(const Body& body) {
  return std::visit(
      [](const auto& b) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Learned>) return {};
        else return b.learning;
      },
      body);
}

OrderedJson body_to_json(const Body& body) {
  OrderedJson out = OrderedJson::object();
  out["type"] = body_type(body);
  auto opt = [&](const char* name, const std::optional<std::string>& v) {
    // An empty optional is left out rather than written as null, so the hashed text has no member
    // for it either.
    if (v) out[name] = *v;
  };
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Learned>) {
          out["learning"] = learning_to_json(b.learning);
        } else if constexpr (std::is_same_v<T, Served>) {
          out["learning"] = b.learning;
          opt("session", b.session);
          out["mode"] = b.mode;
          opt("query", b.query);
        } else if constexpr (std::is_same_v<T, Graded>) {
          out["learning"] = b.learning;
          out["grade"] = grade_text(b.grade);
          out["signal"] = b.signal;
          opt("session", b.session);
        } else if constexpr (std::is_same_v<T, SupersededBy>) {
          out["learning"] = b.learning;
          out["by"] = b.by;
          out["why"] = b.why;
        } else {
          out["learning"] = b.learning;
          out["why"] = b.why;
        }
      },
      body);
  return out;
}

std::string canonical_json(const Json& value) {
  // Json keeps object members in a std::map, which orders keys by their bytes.
  return dump_compact(value);
}

std::string event_id(std::string_view at, std::string_view by, EventScope scope, const Body& body) {
  Json content = Json::object();
  content["at"] = at;
  // Converting to Json sorts the members at every depth, so the id does not depend on the order in
  // which body_to_json adds them.
  content["body"] = Json(body_to_json(body));
  content["by"] = by;
  content["scope"] = scope_text(scope);
  std::string text = canonical_json(content);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (size_t k = 0; k < SHA256_DIGEST_LENGTH; ++k) {
    // The high half of the byte comes first: 0xa7 gives 10 and 7, written "a7". The whole digest
    // becomes 64 lowercase characters.
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 15];
  }
  return out;
}

Event new_event(std::string at, std::string by, EventScope scope, Body body) {
  Event e;
  // The id has to be computed before the moves below, which may leave `at`, `by` and `body`
  // without their content.
  e.id = event_id(at, by, scope, body);
  e.at = std::move(at);
  e.by = std::move(by);
  e.scope = scope;
  e.body = std::move(body);
  return e;
}

// Members keep the order they are added in here, unlike the sorted text that event_id hashes, and
// the id itself is included.
std::string event_json(const Event& event) {
  OrderedJson out = OrderedJson::object();
  out["id"] = event.id;
  out["at"] = event.at;
  out["by"] = event.by;
  out["scope"] = scope_text(event.scope);
  out["body"] = body_to_json(event.body);
  return dump_compact(out);
}

Event event_from_json(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  const Json& root = doc.root();
  if (!root.is_object())
    doc.fail_at(root, fmt::format("invalid type: {}, expected struct Event", json_unexpected(root)));
  FieldsReader r(doc, root, "struct Event", {"id", "at", "by", "scope", "body"}, 5);
  Event e;
  // The id is kept as the text gives it, not computed again from the other fields.
  e.id = r.str("id");
  e.at = r.str("at");
  e.by = r.str("by");
  e.scope = static_cast<EventScope>(variant_value(doc, r.need("scope"), "EventScope", kScopeNames));
  e.body = body_from_value(doc, r.need("body"));
  return e;
}

}  // namespace qb::memory
