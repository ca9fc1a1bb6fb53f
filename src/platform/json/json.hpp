// The strict JSON reader: every JSON file or message the program reads from outside goes
// through it. It refuses duplicate keys, nests at most 127 deep, keeps integers exact
// (u64/i64), and reports errors the way the rest of the system words them:
// "{what} at line {line} column {column}" ("missing field `id`", "trailing characters", ...).
//
// Values are nlohmann::json (the writer side of the program). A JsonDocument also remembers
// where each value stood in the text, so record readers can point at the offending value.
// Reading takes time linear in the text: the document keeps its text, and finds a value's place
// in it (and that place's line and column) only for the error that is reported. A value that
// arrives already parsed has no text: record readers run on it through of_value, and their
// errors are the message alone.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/enum_words.hpp"

namespace qb {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonPos {
  size_t line = 0;    // 1-based; 0 means "no position"
  size_t column = 0;  // bytes of the line read so far
};

class JsonDocument {
 public:
  // Parses `text` strictly. Throws Error("{reason} at line {l} column {c}").
  static JsonDocument parse(std::string_view text);
  // A document over a value that was parsed elsewhere (a model's answer, say). Its values have
  // no place in any text, so fail_at and fail_after throw the message without a position; it
  // never writes the value out to invent one.
  static JsonDocument of_value(Json value);

  const Json& root() const { return root_; }
  // The root value, moved out (positions are lost).
  Json take_root() && { return std::move(root_); }

  // Throws Error with `message` placed after `value` (scalars) or at its start (objects and
  // arrays), as a reader that stopped there would see it; the message alone for a value with no
  // place in the text.
  [[noreturn]] void fail_at(const Json& value, const std::string& message) const;
  // Throws Error with `message` placed after `value` (for objects: after the closing brace).
  [[noreturn]] void fail_after(const Json& value, const std::string& message) const;

 private:
  friend class JsonParser;
  Json root_;
  std::string text_;  // as read
  bool placeless_ = false;  // made by of_value: no text to point into
  struct Span {
    size_t start = 0, end = 0;  // byte offsets in text_
  };
  // Where `value` stood, found by reading the text again along the path to it (time linear in
  // the text); nothing for a value that is not part of this document.
  std::optional<Span> span_of(const Json& value) const;
};

// How deep arrays and objects may nest in what the reader takes: 127 levels.
inline constexpr int kJsonMaxDepth = 127;

// Parses strictly and returns the value (no positions kept beyond the parse); nesting deeper
// than `max_depth` fails with "recursion limit exceeded".
Json parse_json_strict(std::string_view text, int max_depth = kJsonMaxDepth);
// The same for readers that pass over what they cannot read (a bad line of a log, a stored
// value that is damaged): nothing when `text` is not one JSON value by these rules.
std::optional<Json> try_parse_json(std::string_view text);
// Reads one value strictly from the start of `text` (after white space) and ignores what follows
// it; `end`, when given, receives the offset just past the value. Errors as parse_json_strict.
Json parse_json_prefix(std::string_view text, size_t* end = nullptr);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence":
// how errors name a value that has the wrong type.
std::string json_unexpected(const Json& value);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a`", "expected `a` or `b`").
std::string unknown_variant_text(std::string_view variant, const std::vector<std::string_view>& expected);

// Reads one record (a struct) from an object, or from an array holding its fields in
// declaration order (a short array leaves off trailing fields), with the system's error texts.
class JsonRecord {
 public:
  // `name` is the record's name in errors ("struct SavedState"); `fields` in declaration order.
  JsonRecord(const JsonDocument& doc, const Json& value, std::string name, std::vector<std::string_view> fields);

  // The field's value, or nullptr when absent (a null value counts as present).
  const Json* find(std::string_view field) const;
  // The field's value; throws "missing field `{field}`" when absent.
  const Json& require(std::string_view field) const;

  // Typed reads: throw "invalid type: {unexpected}, expected {what}" at the value.
  std::string string(std::string_view field) const;
  uint64_t u64(std::string_view field) const;
  int64_t i64(std::string_view field) const;
  double f64(std::string_view field) const;
  bool boolean(std::string_view field) const;
  // Absent or null gives nothing.
  std::optional<std::string> opt_string(std::string_view field) const;
  std::optional<uint64_t> opt_u64(std::string_view field) const;
  std::optional<int64_t> opt_i64(std::string_view field) const;
  std::optional<bool> opt_boolean(std::string_view field) const;
  // An array of strings.
  std::vector<std::string> string_list(std::string_view field) const;
  // Absent: `fallback`; present: a boolean (null included is an error).
  bool boolean_or(std::string_view field, bool fallback) const;

  const JsonDocument& doc() const { return doc_; }
  const Json& value() const { return value_; }

 private:
  const JsonDocument& doc_;
  const Json& value_;
  std::string name_;
  std::vector<std::string_view> fields_;
};

// Typed reads of a single value of `doc`, with the same error texts.
std::string json_string(const JsonDocument& doc, const Json& value);
uint64_t json_u64(const JsonDocument& doc, const Json& value);
int64_t json_i64(const JsonDocument& doc, const Json& value);
double json_f64(const JsonDocument& doc, const Json& value);
bool json_bool(const JsonDocument& doc, const Json& value);
// The index of a unit variant written as a string or as {"name": null}; "unknown variant ..." for
// another name, "invalid type: ..., expected {what}" for another kind of value.
size_t json_variant(const JsonDocument& doc, const Json& value, const std::vector<std::string_view>& variants,
                    std::string_view what = "unit variant");
// Throws "invalid type: {unexpected}, expected {what}" at `value`.
[[noreturn]] void json_invalid_type(const JsonDocument& doc, const Json& value, std::string_view what);

// A value of E as json_variant reads it (its word as a string, or {"word": null}); another kind of
// value fails "invalid type: {unexpected}, expected enum {name}". Written back as word(value).
template <WordEnum E>
E json_enum(const JsonDocument& doc, const Json& value) {
  const size_t k = json_variant(doc, value, words<E>(), "enum " + std::string(enum_name<E>()));
  return enum_entries<E>()[k].value;
}
// The same for a value parsed elsewhere (no text to point into): errors are the message alone.
template <WordEnum E>
E json_enum(const Json& value) {
  return json_enum<E>(JsonDocument::of_value(nullptr), value);
}
// The value whose word is exactly `text`; throws Error(unknown_variant_text(text, words<E>())).
template <WordEnum E>
E parse_variant(std::string_view text) {
  if (auto v = from_word<E>(text)) return *v;
  throw Error(unknown_variant_text(text, words<E>()));
}

}  // namespace qb
