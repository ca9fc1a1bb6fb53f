// Command arguments: the one JSON value a named command, tool or request takes, read key by key
// in the order the command needs them. Every interface reads its arguments here; what differs
// between interfaces (the texts of a refusal, whether a value of another kind is refused or
// passed over, what a blank text counts as) is that interface's ArgumentRules, a small table
// that it keeps beside its dispatcher.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb {

// What a blank text (empty, or Unicode white space only) counts as.
enum class BlankText {
  kept,     // a text like any other
  missing,  // a required text that is blank is missing; optional texts are taken as given
  trimmed,  // every text is trimmed at both ends, and one left empty counts as absent
};

// How one interface judges and words its arguments. The texts are patterns over named fields:
// {key} (the key, written by `write_key` when it is set), {command} (the command being run),
// {got} (the value as errors name it, json_unexpected) and {expected} ("a string", "a boolean",
// "u32", "a sequence", "a map", "a number").
struct ArgumentRules {
  // A required argument that is absent (or counts as absent). Rules that only read optional
  // arguments leave it empty.
  std::string_view missing = {};
  // A present value of another kind. Empty: such a value counts as absent, so a required one is
  // missing and an optional one is left out.
  std::string_view wrong_kind = {};
  // When set, every refusal stands under this text: after it and ": " in one message, or, with
  // `frame_as_cause`, as the cause of an error whose message is this text.
  std::string_view frame = {};
  bool frame_as_cause = false;
  BlankText blank = BlankText::kept;
  std::string (*write_key)(std::string_view key) = nullptr;
};

// Rules for arguments that are only ever read as optional: nothing is refused, and a value of
// another kind counts as absent.
inline constexpr ArgumentRules kOptionalArguments{};

// The arguments of one call. A value that is not a JSON object counts as an object without
// members. Reading never changes the value; the reader holds references to it, to the rules and
// to the command name, which must outlive it.
class Arguments {
 public:
  Arguments(const Json& args, const ArgumentRules& rules, std::string_view command = {})
      : args_(args), rules_(rules), command_(command) {}

  // The command named in the texts (empty when none was given).
  std::string_view command() const { return command_; }

  // The member's value, nullptr when absent.
  const Json* find(std::string_view key) const;
  // The member's value, null when absent.
  const Json& value(std::string_view key) const;
  // The member's value, null included; refused as missing when absent.
  const Json& required(std::string_view key) const;

  // A required text, by the blank rule (as given, or trimmed when the rule trims).
  std::string text(std::string_view key) const;
  // Absent or null: nothing; else a text, by the blank rule.
  std::optional<std::string> optional_text(std::string_view key) const;
  // A required boolean.
  bool required_flag(std::string_view key) const;
  // Absent or null: nothing; else a boolean.
  std::optional<bool> optional_flag(std::string_view key) const;
  // Absent or null: false; else a boolean.
  bool flag(std::string_view key) const { return optional_flag(key).value_or(false); }
  // A required whole number from 0 to T's maximum. A negative or larger integer is refused with
  // the JSON reader's "invalid value: integer `{n}`, expected u32" under rules that refuse values
  // of another kind, and counts as absent under the others.
  template <std::unsigned_integral T>
  T count(std::string_view key) const {
    return static_cast<T>(whole(key, std::numeric_limits<T>::max(), true).value());
  }
  // Absent or null: nothing; else as count.
  template <std::unsigned_integral T>
  std::optional<T> optional_count(std::string_view key) const {
    auto n = whole(key, std::numeric_limits<T>::max(), false);
    return n ? std::optional<T>(static_cast<T>(*n)) : std::nullopt;
  }
  // A required JSON number (integers converted).
  double number(std::string_view key) const;
  // Absent or null: nothing; else a JSON number.
  std::optional<double> optional_number(std::string_view key) const;
  // A required JSON object.
  const Json& object(std::string_view key) const;
  // A required array of texts, each as given; under rules that pass over values of another
  // kind, the members that are not texts are left out.
  std::vector<std::string> text_list(std::string_view key) const;
  // Absent or null: nothing; else as text_list.
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key) const;

  // Runs `read_value` on the member's value (null when absent); an error it throws is framed as
  // this argument's refusal (without a frame it passes unchanged).
  template <typename Read>
  auto read(std::string_view key, Read&& read_value) const -> decltype(read_value(std::declval<const Json&>())) {
    auto run = [&] { return std::forward<Read>(read_value)(value(key)); };
    if (rules_.frame.empty()) return run();
    if (rules_.frame_as_cause) return with_context(frame_text(key), run);
    try {
      return run();
    } catch (const std::exception& e) {
      refuse(key, chain_text(e));
    }
  }

  // Refuses `key` with `reason` under the interface's frame.
  [[noreturn]] void refuse(std::string_view key, std::string reason) const;

 private:
  // Refuses with `pattern` filled in for this key.
  [[noreturn]] void refuse_with(std::string_view key, std::string_view pattern, const Json* got,
                                std::string_view expected) const;
  [[noreturn]] void refuse_missing(std::string_view key, std::string_view expected) const;
  // A present value of another kind: refused, or nothing where such a value counts as absent.
  void wrong_kind(std::string_view key, const Json& got, std::string_view expected) const;
  // The interface's frame filled in for this key.
  std::string frame_text(std::string_view key) const;
  // The member when `is_kind` holds for it. Otherwise a value of another kind is refused where
  // the rules refuse one; then a required member is refused as missing, and an optional one (or
  // a null) gives nullptr.
  const Json* of_kind(std::string_view key, bool (*is_kind)(const Json&), std::string_view expected, bool required) const;
  std::optional<std::string> taken_text(std::string_view key, const std::string& text, bool required) const;
  // The texts of a list; a member of another kind is refused or passed over by the rules.
  std::vector<std::string> texts_of(const Json& list, std::string_view key) const;
  std::optional<uint64_t> whole(std::string_view key, uint64_t max, bool required) const;

  const Json& args_;
  const ArgumentRules& rules_;
  std::string_view command_;
};

}  // namespace qb
