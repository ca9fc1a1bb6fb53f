/*
 * Turns the JSON arguments of a command into typed values. The readers look their key up through
 * value(), which answers a shared null instead of failing, and convert inside read_argument, which
 * puts the key's name on the error. A missing key therefore fails only in the conversion, and the
 * readers that accept null test for it beforehand.
 */
#include "session/api/arguments.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace qb::session::api {
namespace {

// Static because value() returns a reference, and a local null would be gone when the call ends.
const Json& null_value() {
  static const Json null;
  return null;
}

// Runs `read`; its error becomes the cause of "bad `{key}`".
template <typename Read>
auto read_argument(std::string_view key, Read&& read) -> decltype(read()) {
  return with_context(fmt::format("bad `{}`", key), std::forward<Read>(read));
}

const JsonDocument& placeless() {
  static const JsonDocument doc = JsonDocument::of_value(nullptr);
  return doc;
}

}  // namespace

// The result refers into the caller's JSON or to the shared null, so the arguments must outlive
// it.
const Json& CommandArgs::value(std::string_view key) const {
  if (!args_.is_object()) return null_value();
  auto found = args_.find(key);
  return found == args_.end() ? null_value() : *found;
}

std::string CommandArgs::text(std::string_view key) const {
  return read_argument(key, [&] { return json_string(placeless(), value(key)); });
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return read_argument(key, [&] { return json_string(placeless(), v); });
}

std::vector<std::string> CommandArgs::text_list(std::string_view key) const {
  return read_argument(key, [&] {
    const Json& v = value(key);
    if (!v.is_array()) json_invalid_type(placeless(), v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    // One element that is not a string fails the whole list under the list's key.
    for (const Json& element : v) out.push_back(json_string(placeless(), element));
    return out;
  });
}

bool CommandArgs::flag(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return false;
  return read_argument(key, [&] { return json_bool(placeless(), v); });
}

uint16_t CommandArgs::small_number(std::string_view key) const {
  return read_argument(key, [&] {
    const Json& v = value(key);
    uint64_t n = json_u64(placeless(), v);
    // Tested before the cast, which would silently wrap: 65536 would become 0.
    if (n > 0xffff) fail("invalid value: integer `{}`, expected u16", n);
    return static_cast<uint16_t>(n);
  });
}

uint64_t CommandArgs::count(std::string_view key, uint64_t fallback) const {
  const Json& v = value(key);
  if (v.is_null()) return fallback;
  return read_argument(key, [&] { return json_u64(placeless(), v); });
}

Decision CommandArgs::decision(std::string_view key) const {
  return read_argument(key, [&] { return json_enum<Decision>(value(key)); });
}

model::Settings CommandArgs::settings(std::string_view key) const {
  return read_argument(key, [&] { return model::settings_from_value(value(key)); });
}

}  // namespace qb::session::api
