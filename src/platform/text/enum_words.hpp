// Enumeration words: each enumeration whose values users, files, databases or peers see as words
// has one constexpr table giving every value its word (and an optional help line), in declaration
// order. The module that owns the enumeration declares the table beside it, as a function found
// by argument-dependent lookup:
//
//   enum class TaskStatus { todo, in_progress, blocked, done, cancelled };
//   constexpr auto enum_words(TaskStatus) {
//     using enum TaskStatus;
//     return word_table<TaskStatus>("TaskStatus", {{todo, "todo"}, {in_progress, "in_progress"}, ...});
//   }
//
// Text, parsing, JSON (json_enum in platform/json), SQLite columns (sqlite::enum_column and
// sqlite::Value) and command-line words (cli::possible_values) are all read off that table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"

namespace qb {

// One value of E with its word and an optional help line (shown by the command line's long help).
template <typename E>
struct EnumWord {
  E value;
  std::string_view word;
  std::string_view help = {};
};

// The words of E: `name` is the type as errors name it ("invalid {name}: ...", "enum {name}").
template <typename E, size_t N>
struct WordTable {
  std::string_view name;
  std::array<EnumWord<E>, N> entries;
};

// The table of E. Refused at compile time: an entry out of declaration order (entry i must hold
// the value numbered i), an empty word, a word listed twice.
template <typename E, size_t N>
consteval WordTable<E, N> word_table(std::string_view name, const EnumWord<E> (&entries)[N]) {
  WordTable<E, N> table{name, {}};
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(entries[i].value) != i) throw "enum words: entries must follow declaration order";
    if (entries[i].word.empty()) throw "enum words: an empty word";
    for (size_t j = 0; j < i; ++j)
      if (entries[j].word == entries[i].word) throw "enum words: a word listed twice";
    table.entries[i] = entries[i];
  }
  return table;
}

// An enumeration with a word table.
template <typename E>
concept WordEnum = std::is_enum_v<E> && requires(E e) { enum_words(e); };

namespace detail {
template <WordEnum E>
inline constexpr auto kWordTable = enum_words(E{});
}  // namespace detail

// The type's name in errors ("TaskStatus").
template <WordEnum E>
constexpr std::string_view enum_name() {
  return detail::kWordTable<E>.name;
}

// Every value with its word and help, in declaration order.
template <WordEnum E>
constexpr const auto& enum_entries() {
  return detail::kWordTable<E>.entries;
}

// The word of `value`; empty for a number that is no value of E.
template <WordEnum E>
constexpr std::string_view word(E value) {
  const auto& entries = enum_entries<E>();
  const auto i = static_cast<size_t>(value);
  return i < entries.size() ? entries[i].word : std::string_view();
}

// The help line of `value`; empty when it has none (or for a number that is no value of E).
template <WordEnum E>
constexpr std::string_view word_help(E value) {
  const auto& entries = enum_entries<E>();
  const auto i = static_cast<size_t>(value);
  return i < entries.size() ? entries[i].help : std::string_view();
}

// The value whose word is exactly `text` (bytes compared, case-sensitive), or nothing.
template <WordEnum E>
constexpr std::optional<E> from_word(std::string_view text) {
  for (const auto& e : enum_entries<E>())
    if (e.word == text) return e.value;
  return std::nullopt;
}

// The value whose word is exactly `text`; throws Error "invalid {name}: {text}" for any other.
template <WordEnum E>
E parse_word(std::string_view text) {
  if (auto v = from_word<E>(text)) return *v;
  fail("invalid {}: {}", enum_name<E>(), text);
}

// The words in declaration order (the "expected one of ..." lists of errors).
template <WordEnum E>
const std::vector<std::string_view>& words() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> out;
    for (const auto& e : enum_entries<E>()) out.push_back(e.word);
    return out;
  }();
  return list;
}

}  // namespace qb
