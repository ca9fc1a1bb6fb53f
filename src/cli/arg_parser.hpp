// The command-line argument parser: a table of command definitions (arguments, subcommands,
// help texts, settings) and the parse of an argument list against it, with help, version and
// error pages. Typed values are read back out of the parse result by argument id. The help
// texts are in arg_help.hpp, the word suggestions of error pages in arg_suggestions.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/text/enum_words.hpp"

namespace qb::cli {

// What an argument's values are checked and kept as.
enum class ValueKind : uint8_t {
  text,  // valid UTF-8
  path,  // any bytes, kept as a file-system path
  u64,   // unsigned 64-bit decimal, optional leading "+"
  port,  // integer 0..=65535
  word,  // one word out of a fixed list (kept as the word)
  flag,  // no value: true when present
};
// The kinds' names in a definition mismatch ("Could not read a text value as u64").
constexpr auto enum_words(ValueKind) {
  using enum ValueKind;
  return word_table<ValueKind>(
      "ValueKind", {{text, "text"}, {path, "path"}, {u64, "u64"}, {port, "u16"}, {word, "word"}, {flag, "bool"}});
}

// One accepted word of a Word argument, with an optional help line (long help lists it).
struct PossibleValue {
  std::string_view name;
  std::string_view help;
};

// The words of an enumeration with their help lines, in declaration order (for Arg::one_of).
template <WordEnum E>
std::vector<PossibleValue> possible_values() {
  std::vector<PossibleValue> out;
  for (const auto& e : enum_entries<E>()) out.push_back(PossibleValue{e.word, e.help});
  return out;
}

// One argument of a command. Built with the factories and the chaining setters below. Ids,
// help texts and defaults are views of texts that outlive the definition (string literals):
// the grammar is built on every run, and copying its texts would be most of the cost.
struct Arg {
  std::string_view id;
  char short_name = 0;
  std::string long_name;   // empty together with short_name == 0: positional
  std::string value_name;  // the id in upper case unless set
  std::string_view help_text;
  ValueKind kind = ValueKind::text;
  bool is_required = false;
  bool is_multiple = false;  // repeatable option, or a positional taking one or more words
  bool is_global = false;    // also accepted below this command, value kept here
  bool words_as_text = false;  // a Word argument whose value is read back as Text
  std::vector<PossibleValue> words;
  std::optional<std::string_view> default_text;  // parsed like a given value when absent
  std::vector<std::string_view> conflicts_with;
  std::vector<std::string_view> requires_args;

  // A positional (value name: the id in upper case).
  static Arg positional(std::string_view id);
  // A named option taking one value: --<id with '-' for '_'> <ID>.
  static Arg option(std::string_view id);
  // A named flag: --<id with '-' for '_'>, no value.
  static Arg flag(std::string_view id);

  Arg&& short_(char c) && { short_name = c; return std::move(*this); }
  Arg&& long_(std::string_view name) && { long_name = name; return std::move(*this); }
  Arg&& help(std::string_view text) && { help_text = text; return std::move(*this); }
  Arg&& required() && { is_required = true; return std::move(*this); }
  Arg&& multiple() && { is_multiple = true; return std::move(*this); }
  Arg&& global() && { is_global = true; return std::move(*this); }
  Arg&& path() && { kind = ValueKind::path; return std::move(*this); }
  Arg&& u64() && { kind = ValueKind::u64; return std::move(*this); }
  Arg&& port() && { kind = ValueKind::port; return std::move(*this); }
  Arg&& one_of(std::vector<PossibleValue> list) && {
    kind = ValueKind::word;
    words = std::move(list);
    return std::move(*this);
  }
  // Like one_of, but the value is read back as text.
  Arg&& one_of_text(std::vector<PossibleValue> list) && {
    words_as_text = true;
    return std::move(*this).one_of(std::move(list));
  }
  Arg&& default_value(std::string_view text) && { default_text = text; return std::move(*this); }
  Arg&& conflicts(std::string_view other) && { conflicts_with.push_back(other); return std::move(*this); }
  Arg&& requires_(std::string_view other) && { requires_args.push_back(other); return std::move(*this); }

  bool is_positional() const { return long_name.empty() && short_name == 0; }
};

// One command of the tree. The parser adds -h/--help to every command, -V/--version where a
// version is set, and a `help` subcommand (listed last) to every command with subcommands.
struct Command {
  std::string name;
  std::string_view about_text;  // a view, like the texts of Arg
  std::string_view version_text;
  bool is_subcommand_required = false;
  bool is_help_when_empty = false;  // no words after the name: print help as an error
  bool is_hidden = false;           // accepted, but not listed in the parent's help
  size_t help_columns = 0;          // of the root: the width help pages wrap to (0: no wrapping)
  std::vector<Arg> args;
  std::vector<Command> subcommands;

  Command() = default;
  explicit Command(std::string command_name) : name(std::move(command_name)) {}

  Command&& about(std::string_view text) && { about_text = text; return std::move(*this); }
  Command&& version(std::string_view text) && { version_text = text; return std::move(*this); }
  Command&& subcommand_required() && { is_subcommand_required = true; return std::move(*this); }
  Command&& help_when_empty() && { is_help_when_empty = true; return std::move(*this); }
  Command&& hidden() && { is_hidden = true; return std::move(*this); }
  Command&& help_width(size_t columns) && { help_columns = columns; return std::move(*this); }
  Command&& arg(Arg a) && { args.push_back(std::move(a)); return std::move(*this); }
  Command&& subcommand(Command c) && { subcommands.push_back(std::move(c)); return std::move(*this); }

  // The subcommand with this exact name, or null.
  const Command* find_subcommand(std::string_view sub) const;
};

// A defect: a value read under an id the command does not define, or with another kind.
// Prints "Mismatch between definition and access of `{id}`. {reason}" and aborts.
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view reason);

// The parse result of one command level: the values of its arguments by id, and the chosen
// subcommand with its own result. Values are taken out (moved) by the typed readers.
class Matches {
 public:
  struct Value {
    std::string text;  // Text, Path, Word
    uint64_t number = 0;  // U64, Port, Flag (0 or 1)
  };
  struct Slot {
    std::string id;
    ValueKind kind;
    bool from_default = false;
    std::vector<Value> values;
  };

  Matches() = default;
  Matches(Matches&&) = default;
  Matches& operator=(Matches&&) = default;

  // Readers: nothing when the argument has no value; a defect (abort) when `id` is not an
  // argument of this command or was defined with another kind.
  std::optional<std::string> take_text(std::string_view id);
  std::optional<std::filesystem::path> take_path(std::string_view id);
  std::optional<uint64_t> take_u64(std::string_view id);
  std::optional<uint16_t> take_port(std::string_view id);
  std::optional<std::string> take_word(std::string_view id);
  std::optional<bool> take_flag(std::string_view id);
  std::vector<std::string> take_texts(std::string_view id);
  std::vector<std::filesystem::path> take_paths(std::string_view id);

  // The chosen subcommand's name, or null.
  const std::string* subcommand_name() const { return sub_ ? &sub_name_ : nullptr; }
  // Moves the chosen subcommand out: (name, its result); nothing when there is none.
  std::optional<std::pair<std::string, Matches>> take_subcommand();

  // Used while parsing.
  Slot* slot(std::string_view id);
  void add_slot(const Arg& arg);
  void set_subcommand(std::string name, Matches sub);

 private:
  Slot& checked(std::string_view id, ValueKind kind);
  std::vector<Slot> slots_;
  std::string sub_name_;
  std::unique_ptr<Matches> sub_;
};

// How a parse that did not give a result ends: the text to print, where, and the exit status
// (0 for help and version on stdout; 2 for errors and help-as-error on stderr).
struct ParseExit {
  int status = 2;
  std::string text;
  bool to_stdout = false;
};

// Parses `args` (element 0: the program path; its last component names the program in usage
// and help) against `root`.
std::variant<Matches, ParseExit> parse_args(const Command& root, const std::vector<std::string>& args);

// An error page for `message` as the parser writes it, against `root` (for errors found after
// the parse, when the parse result is turned into typed values).
ParseExit error_exit(const Command& root, std::string_view program, std::string_view message);

// Reads an unsigned 64-bit count: optional "+", decimal digits only. The reason on failure is
// "cannot parse integer from empty string", "invalid digit found in string" or "number too
// large to fit in target type".
std::variant<uint64_t, std::string> parse_u64(std::string_view text);
// Reads a port number 0..=65535; reasons as parse_u64 (signed), or "{} is not in 0..=65535".
std::variant<uint16_t, std::string> parse_port(std::string_view text);

}  // namespace qb::cli
