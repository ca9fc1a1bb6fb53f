// From the parser's result to the typed command value: each record's fields are read by their
// argument ids, nested groups by their own subcommand, and `parse_cli` is the parse entry that
// the program entry calls.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/command.hpp"

namespace qb::cli {

enum class ExtractErrorKind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };

// A parse result that does not fit the records (only when grammar and records disagree).
// Thrown by the readers below; reported like a parse error.
struct ExtractError {
  ExtractErrorKind kind;
  std::string message;
};

namespace detail {

template <typename Variant>
struct Alternatives;
template <typename... Ts>
struct Alternatives<std::variant<Ts...>> {
  // Calls f.template operator()<T>() for the alternative named `name`; false when none is.
  template <typename F>
  static bool find(std::string_view name, F&& f) {
    return ((Ts::command_name == name ? (f.template operator()<Ts>(), true) : false) || ...);
  }
  static bool has(std::string_view name) { return ((Ts::command_name == name) || ...); }
};

template <typename T>
T required(std::string_view id, std::optional<T> value) {
  if (!value)
    throw ExtractError{ExtractErrorKind::MissingRequiredArgument,
                       "the following required argument was not provided: " + std::string(id)};
  return std::move(*value);
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <CommandGroup G>
G group_from_matches(Matches& m);

// True when `name` is one of the group's subcommands (exact bytes).
template <CommandGroup G>
bool group_has_name(std::string_view name) {
  return detail::Alternatives<decltype(G::value)>::has(name);
}

// Moves the values of one command level into a record's fields, in field order.
struct FieldReader {
  Matches& m;

  void operator()(std::string_view id, std::string& f) { f = detail::required(id, m.take_text(id)); }
  void operator()(std::string_view id, Opt<std::string>& f) { f = m.take_text(id); }
  void operator()(std::string_view id, Path& f) { f = detail::required(id, m.take_path(id)); }
  void operator()(std::string_view id, Opt<Path>& f) { f = m.take_path(id); }
  void operator()(std::string_view id, bool& f) { f = detail::required(id, m.take_flag(id)); }
  void operator()(std::string_view id, uint64_t& f) { f = detail::required(id, m.take_u64(id)); }
  void operator()(std::string_view id, Opt<uint64_t>& f) { f = m.take_u64(id); }
  void operator()(std::string_view id, uint16_t& f) { f = detail::required(id, m.take_port(id)); }
  void operator()(std::string_view id, std::vector<std::string>& f) { f = m.take_texts(id); }
  void operator()(std::string_view id, std::vector<Path>& f) { f = m.take_paths(id); }
  template <WordEnum T>
  void operator()(std::string_view id, T& f) {
    f = word_value<T>(id, detail::required(id, m.take_word(id)));
  }
  template <WordEnum T>
  void operator()(std::string_view id, Opt<T>& f) {
    if (auto w = m.take_word(id)) f = word_value<T>(id, *w);
    else f.reset();
  }
  template <CommandGroup G>
  void operator()(std::string_view, G& f) {
    f = group_from_matches<G>(m);
  }
  // An optional group: read only when the chosen subcommand is one of the group's.
  template <CommandGroup G>
  void operator()(std::string_view, Opt<G>& f) {
    const std::string* name = m.subcommand_name();
    if (name && group_has_name<G>(*name)) f = group_from_matches<G>(m);
    else f.reset();
  }

 private:
  template <WordEnum T>
  static T word_value(std::string_view id, const std::string& w) {
    auto v = from_word<T>(w);
    if (!v) definition_mismatch(id, "The word '" + w + "' is not a value of the record's type");
    return *v;
  }
};

// Reads one record (a subcommand's fields) from its own parse result.
template <typename T>
T record_from_matches(Matches& m) {
  T t;
  t.fields(FieldReader{m});
  return t;
}

// Reads a group: the chosen subcommand of `m` selects the variant.
template <CommandGroup G>
G group_from_matches(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub)
    throw ExtractError{ExtractErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
  G group;
  bool found = detail::Alternatives<decltype(group.value)>::find(sub->first, [&]<typename T>() {
    group.value = record_from_matches<T>(sub->second);
  });
  if (!found)
    throw ExtractError{ExtractErrorKind::InvalidSubcommand,
                       fmt::format("the subcommand '{}' wasn't recognized", sub->first)};
  return group;
}

// The whole command value from the root's parse result; throws ExtractError.
Cli cli_from_matches(Matches m);

// The parse entry: parses `args` (element 0 the program name) with the full grammar and reads
// the command value. A parse error, an extraction error (rendered against a fresh grammar),
// a help or a version request gives the ParseExit to print instead; help pages are wrapped to
// `help_columns` (0: not wrapped).
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, size_t help_columns = 0);

}  // namespace qb::cli
