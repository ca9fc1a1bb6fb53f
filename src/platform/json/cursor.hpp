// The strict JSON reader as a cursor: records are read straight off the text, one token at a
// time, with no tree in between, so a large message costs its text plus the records read from it.
// The rules and error texts are the strict reader's ("... at line {l} column {c}"), except that
// duplicates are judged by each record: a repeated field fails, a repeated map key keeps its later
// value, and a skipped value is checked but not looked into for repeats.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/text/enum_words.hpp"

namespace qb {

class JsonParser;

class JsonCursor {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  // A cursor at byte `start` of `text` (which must outlive it).
  explicit JsonCursor(std::string_view text, size_t start = 0);
  ~JsonCursor();
  JsonCursor(JsonCursor&&) noexcept;

  // The kind of the next value (white space skipped); fails at the end of the text or on a byte
  // that starts no value.
  Kind peek();
  // Consumes a null and says so; anything else is left for the caller.
  bool take_null();

  // Typed reads; another kind of value fails "invalid type: {unexpected}, expected {what}".
  std::string string(std::string_view what = "a string");
  // The same string where it lies in the text when it holds no escape, so that a long one (a
  // file in base64) is not copied; otherwise its decoded text, kept in `copy`.
  std::string_view string_in_place(std::string& copy, std::string_view what = "a string");
  uint64_t u64();
  bool boolean();

  // An object: begin_object, then next_key until it answers false (the closing brace read).
  void begin_object(std::string_view what);
  bool next_key(std::string& key);
  // An array: begin_array, then next_element until it answers false.
  void begin_array(std::string_view what);
  bool next_element();

  // Reads the next value whole, as parse_json_strict does (a repeated key in it fails).
  Json value();
  // Checks the next value and moves past it, keeping nothing.
  void skip();
  // The byte offset where the next value starts (white space skipped).
  size_t value_start();
  // Only white space may follow: "trailing characters" otherwise.
  void finish();

  // Fails with `message` at the current place.
  [[noreturn]] void fail(const std::string& message);
  // Fails with `message` at byte `offset` of the text.
  [[noreturn]] void fail_at(size_t offset, const std::string& message);
  // "invalid type: {unexpected}, expected {what}", describing the next value.
  [[noreturn]] void fail_type(std::string_view what);

  std::string_view text() const;
  size_t offset() const;

 private:
  bool next_member(char close);
  std::unique_ptr<JsonParser> p_;
  std::string closers_;  // the open objects and arrays, innermost last; upper case until a member
};

// Reads one record: an object with its fields in any order (a repeated field fails naming it, an
// unknown key is skipped), or an array of its field values in declaration order with at least
// `array_min` elements ("trailing characters" at an element past the last field). `read_field(k)` reads field
// k's value at the cursor. Fields whose bit is set in `required` must appear in the object form
// ("missing field `{f}`", the first in declaration order). Another kind of value fails
// "invalid type: ..., expected {name}".
void read_json_record(JsonCursor& c, std::string_view name, std::span<const std::string_view> fields,
                      uint64_t required, size_t array_min, const std::function<void(size_t)>& read_field);

// A value of E: its word, or {"word": null}; another kind of value fails "invalid type: ...,
// expected enum {name}".
template <WordEnum E>
E read_json_enum(JsonCursor& c) {
  const std::string what = "enum " + std::string(enum_name<E>());
  std::string name;
  if (c.peek() == JsonCursor::Kind::object) {
    c.begin_object(what);
    if (!c.next_key(name)) c.fail("invalid type: map, expected " + what);
    if (!c.take_null()) c.fail_type("unit variant");
    std::string more;
    if (c.next_key(more)) c.fail("invalid type: map, expected " + what);
  } else {
    name = c.string(what);
  }
  if (auto value = from_word<E>(name)) return *value;
  c.fail(unknown_variant_text(name, words<E>()));
}

// Reads an array, calling `read_item` with the cursor at each element.
void read_json_array(JsonCursor& c, std::string_view what, const std::function<void()>& read_item);

}  // namespace qb
