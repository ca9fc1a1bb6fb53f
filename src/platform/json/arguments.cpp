/*
 * Looks up members of one JSON value by key, checks their kind and returns them as C++ values, or
 * throws Error with a message built from the interface's rules. The typed getters go through
 * of_kind, which settles absent, null and wrong-kind members in one place; texts and whole numbers
 * then have their value checked as well. Refusals run from refuse_missing and wrong_kind through
 * refuse_with into refuse, which does the throwing. No call changes any state, so the order of
 * reads only decides which refusal comes first.
 */
#include "platform/json/arguments.hpp"

#include <fmt/format.h>

#include <bit>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

namespace qb {

namespace {

// Static, so the reference that value() hands out for an absent key stays valid after the call.
const Json& null_json() {
  static const Json null;
  return null;
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

const Json* Arguments::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

const Json& Arguments::value(std::string_view key) const {
  const Json* v = find(key);
  return v ? *v : null_json();
}

const Json& Arguments::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) refuse_missing(key, "a value");
  return *v;
}

const Json* Arguments::of_kind(std::string_view key, bool (*is_kind)(const Json&), std::string_view expected,
                               bool required) const {
  const Json* v = find(key);
  // An optional null ends here as absent. A required null goes on to the kind check, so it is
  // refused as a wrong kind where the rules have a text for that, and as missing otherwise.
  if (!v || (!required && v->is_null())) {
    if (required) refuse_missing(key, expected);
    return nullptr;
  }
  if (is_kind(*v)) return v;
  // Comes back only when the rules have no wrong_kind text; from here on the value counts as
  // absent.
  wrong_kind(key, *v, expected);
  if (required) refuse_missing(key, expected);
  return nullptr;
}

namespace {

bool is_text(const Json& v) { return v.is_string(); }
bool is_flag(const Json& v) { return v.is_boolean(); }
// Judges the stored type, not the value: 3 passes, 3.0 does not.
bool is_integer(const Json& v) { return v.is_number_integer(); }
bool is_number(const Json& v) { return v.is_number(); }
bool is_map(const Json& v) { return v.is_object(); }
bool is_sequence(const Json& v) { return v.is_array(); }

}  // namespace

std::string Arguments::text(std::string_view key) const {
  const Json* v = of_kind(key, is_text, "a string", true);
  // With `required` set, of_kind and taken_text throw rather than return nothing, so both
  // dereferences have a value.
  return *taken_text(key, v->get_ref<const std::string&>(), true);
}

std::optional<std::string> Arguments::optional_text(std::string_view key) const {
  const Json* v = of_kind(key, is_text, "a string", false);
  if (!v) return std::nullopt;
  return taken_text(key, v->get_ref<const std::string&>(), false);
}

std::optional<std::string> Arguments::taken_text(std::string_view key, const std::string& text, bool required) const {
  switch (rules_.blank) {
    case BlankText::kept: return text;
    case BlankText::missing:
      if (required && blank(text)) refuse_missing(key, "a string");
      return text;
    case BlankText::trimmed: {
      std::string_view trimmed = trim_white_space(text);
      if (!trimmed.empty()) return std::string(trimmed);
      if (required) refuse_missing(key, "a string");
      return std::nullopt;
    }
  }
  return text;
}

bool Arguments::required_flag(std::string_view key) const {
  return of_kind(key, is_flag, "a boolean", true)->get<bool>();
}

std::optional<bool> Arguments::optional_flag(std::string_view key) const {
  const Json* v = of_kind(key, is_flag, "a boolean", false);
  return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

std::optional<uint64_t> Arguments::whole(std::string_view key, uint64_t max, bool required) const {
  // Relies on `max` being all ones: 4294967295 has bit width 32 and gives "u32".
  const std::string expected = fmt::format("u{}", std::bit_width(max));
  const Json* v = of_kind(key, is_integer, expected, required);
  if (!v) return std::nullopt;
  // The strict reader keeps non-negative integers unsigned; values built in memory hold them signed.
  const bool negative = !v->is_number_unsigned() && v->get<int64_t>() < 0;
  // The sign is tested first because -1 converted to uint64_t is 18446744073709551615, which would
  // pass for a 64-bit `max`.
  if (!negative && v->get<uint64_t>() <= max) return v->get<uint64_t>();
  // The kind is right and only the range is wrong, so the wrong_kind pattern is not used for the
  // text, just its presence as the sign that these rules refuse.
  if (!rules_.wrong_kind.empty())
    refuse(key, fmt::format("invalid value: {}, expected {}", json_unexpected(*v), expected));
  if (required) refuse_missing(key, expected);
  return std::nullopt;
}

double Arguments::number(std::string_view key) const { return of_kind(key, is_number, "a number", true)->get<double>(); }

std::optional<double> Arguments::optional_number(std::string_view key) const {
  const Json* v = of_kind(key, is_number, "a number", false);
  return v ? std::optional<double>(v->get<double>()) : std::nullopt;
}

const Json& Arguments::object(std::string_view key) const { return *of_kind(key, is_map, "a map", true); }

std::vector<std::string> Arguments::text_list(std::string_view key) const {
  return texts_of(*of_kind(key, is_sequence, "a sequence", true), key);
}

std::optional<std::vector<std::string>> Arguments::optional_text_list(std::string_view key) const {
  const Json* v = of_kind(key, is_sequence, "a sequence", false);
  if (!v) return std::nullopt;
  return texts_of(*v, key);
}

std::vector<std::string> Arguments::texts_of(const Json& list, std::string_view key) const {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Json& item : list) {
    // With no wrong_kind text, ["a", 1, "b"] gives "a" and "b"; with one, the 1 throws, and the
    // message names the list's key, not the position.
    if (item.is_string())
      out.push_back(item.get<std::string>());
    else
      wrong_kind(key, item, "a string");
  }
  return out;
}

std::string Arguments::frame_text(std::string_view key) const {
  // Takes the key as given, without write_key. Only {key} and {command} are filled in; fmt throws
  // on a pattern that names another field.
  return fmt::format(fmt::runtime(rules_.frame), fmt::arg("key", key), fmt::arg("command", command_));
}

void Arguments::refuse(std::string_view key, std::string reason) const {
  if (rules_.frame.empty()) throw Error(std::move(reason));
  if (rules_.frame_as_cause) throw Error(std::move(reason)).context(frame_text(key));
  // A frame "bad {key}" with key "n" and reason "too big" gives "bad n: too big".
  throw Error(frame_text(key) + ": " + reason);
}

void Arguments::refuse_with(std::string_view key, std::string_view pattern, const Json* got,
                            std::string_view expected) const {
  const std::string written = rules_.write_key ? rules_.write_key(key) : std::string(key);
  // Without a value {got} reads "null", also when refuse_missing is called for a blank text or a
  // passed-over kind.
  refuse(key, fmt::format(fmt::runtime(pattern), fmt::arg("key", written), fmt::arg("command", command_),
                          fmt::arg("got", got ? json_unexpected(*got) : std::string("null")),
                          fmt::arg("expected", expected)));
}

void Arguments::refuse_missing(std::string_view key, std::string_view expected) const {
  refuse_with(key, rules_.missing, nullptr, expected);
}

void Arguments::wrong_kind(std::string_view key, const Json& got, std::string_view expected) const {
  if (!rules_.wrong_kind.empty()) refuse_with(key, rules_.wrong_kind, &got, expected);
}

}  // namespace qb
