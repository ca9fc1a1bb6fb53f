// Helpers shared by the session records' readers, on top of the strict JSON reader: lists of
// records and of texts, and reading a record from an in-memory value with the same rules; and the
// one rule of their writers, an absent text written as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::session {

// Session records are read with the strict reader's record helper (object or array form; a
// short array leaves off trailing fields).
using Record = JsonRecord;

// An array of texts; anything else (null included) is an invalid-type error.
std::vector<std::string> read_string_list(const JsonDocument& doc, const Json& value);

// An array whose elements are read by `read_one(doc, element)`.
template <typename F>
auto read_list(const JsonDocument& doc, const Json& value, F&& read_one) {
  if (!value.is_array()) json_invalid_type(doc, value, "a sequence");
  std::vector<decltype(read_one(doc, value))> out;
  out.reserve(value.size());
  for (const Json& element : value) out.push_back(read_one(doc, element));
  return out;
}

// Reads an in-memory value with a text reader, so both sources follow one set of rules.
template <typename F>
auto read_from_value(const Json& value, F&& read_text) {
  return read_text(dump_json(value));
}

// A text that may be absent, as a JSON text or null.
inline Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace qb::session
