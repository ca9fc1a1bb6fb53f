// Reading helpers shared by the session records' readers, on top of the strict JSON reader:
// enumerations (a name, or an object whose only member is the name with null), lists of
// records and of texts, and reading a record from an in-memory value with the same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace qb::session {

// One record read from an object (keys in any order, unknown keys skipped) or from an array of
// its fields in declaration order. Unlike JsonRecord, the array may stop early: a field past its
// end counts as absent, so it takes its default, and only a required one fails, with
// "invalid length {n}, expected struct X with {N} elements". More elements than fields fail.
class Record {
 public:
  Record(const JsonDocument& doc, const Json& value, std::string name, std::vector<std::string_view> fields);

  // The field's value, or nullptr when absent (a null value counts as present).
  const Json* find(std::string_view field) const;
  // The field's value; an absent one is an error ("missing field `x`" or the invalid length).
  const Json& require(std::string_view field) const;

  std::string string(std::string_view field) const { return json_string(doc_, require(field)); }
  uint64_t u64(std::string_view field) const { return json_u64(doc_, require(field)); }
  bool boolean(std::string_view field) const { return json_bool(doc_, require(field)); }
  // Absent: `fallback`; present: true or false only.
  bool boolean_or(std::string_view field, bool fallback) const;
  // Absent or null: nothing.
  std::optional<std::string> opt_string(std::string_view field) const;

 private:
  const JsonDocument& doc_;
  const Json& value_;
  std::string name_;
  std::vector<std::string_view> fields_;
};

// Throws "invalid type: {found}, expected {what}" at `value`.
[[noreturn]] void fail_invalid_type(const JsonDocument& doc, const Json& value, std::string_view what);

// The index in `names` of an enumeration value given as a string, or as an object whose only
// member is the name and holds null. Unknown names fail with "unknown variant ..."; any other
// kind of value with an invalid-type error expecting `what` ("enum Theme").
size_t read_unit_variant(const JsonDocument& doc, const Json& value, const std::vector<std::string_view>& names,
                         std::string_view what);

// An array of texts; anything else (null included) is an invalid-type error.
std::vector<std::string> read_string_list(const JsonDocument& doc, const Json& value);

// An array whose elements are read by `read_one(doc, element)`.
template <typename F>
auto read_list(const JsonDocument& doc, const Json& value, F&& read_one) {
  if (!value.is_array()) fail_invalid_type(doc, value, "a sequence");
  std::vector<decltype(read_one(doc, value))> out;
  out.reserve(value.size());
  for (const Json& element : value) out.push_back(read_one(doc, element));
  return out;
}

// Reads an in-memory value with a text reader, so both sources follow one set of rules.
template <typename F>
auto read_from_value(const Json& value, F&& read_text) {
  return read_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace qb::session
