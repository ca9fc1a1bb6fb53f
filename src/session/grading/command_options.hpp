// A command's options read against the list its row in the command table gives: which options
// it takes, which of them take a value, what that value is (plain text, a file it reads or
// writes, a file pattern, code it runs...) and what the option itself does. An option the list
// does not name makes the reading not understood, so a form nobody listed is never taken for a
// harmless one.
//
// An option list is text, one token per option, separated by white space:
//   SPELLINGS [=VALUE | [=VALUE]] [!EFFECT]
// SPELLINGS are the option's spellings joined by "|" ("-n|--lines"). "=VALUE" takes a value, next
// to it ("--lines=5", "-n5") or as the next argument; "[=VALUE]" takes one only when it is
// attached ("--color[=text]"). VALUE is one of text (changes nothing), file (a file it reads), out
// (a file it writes), glob (a pattern of the files it reads), code (code or a program it runs),
// script (a file of code it runs), dir (a folder it works in), list (a file that lists the files
// it reads). EFFECT is one of
// edits (it writes its file operands in place), recursive (it reads folders with all they hold),
// destroys (it deletes or overwrites what it is given), sends (it sends data out), net (it
// reaches the network), runs (it runs code it is given), env (it prints the environment), clock
// (it sets the clock), version (alone, it only prints its version), secret (it reads a file of
// credentials), outside (it works on things outside the project).
// "flags:LETTERS" lists short options without a value, one a letter. Other tokens set how the
// command reads its words: "-NUM" (numbers as options, "-5"), "posix" (options end at the first
// operand), "words" (whole words only, no clusters: find's -name), "plain" (it takes no options:
// every word is an operand, as for echo) and "cwd" (with no operand it reads the folder it runs in).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/grading/shell_reading.hpp"

namespace qb::session::grading {

// One argument after expansion, with the word it came from.
struct Argument {
  const Field* field = nullptr;
  const ShellWord* word = nullptr;
  const std::string& text() const { return field->text; }
  bool known() const { return field->known; }
};

// The arguments of `command` from word `from` on.
std::vector<Argument> arguments_of(const ShellCommand& command, size_t from = 1);

// Whether `word` is one of `list`.
bool listed(std::string_view word, std::initializer_list<std::string_view> list);
// Whether the argument's value is known and is `text`.
bool is_word(const Argument& a, std::string_view text);
// Whether some argument's known value is one of `list`.
bool any_word(const std::vector<Argument>& args, std::initializer_list<std::string_view> list);

enum class OptionValue : uint8_t { none, text, file, out, glob, code, script, dir, list };
enum class OptionEffect : uint8_t {
  none, edits, recursive, destroys, sends, net, runs, env, clock, version, secret, outside
};

struct OptionRule {
  std::vector<std::string> spellings;  // the first is the one signatures name it by
  OptionValue value = OptionValue::none;
  bool attached_only = false;  // "[=VALUE]"
  OptionEffect effect = OptionEffect::none;
};

struct OptionList {
  std::vector<OptionRule> rules;
  bool numbers = false;  // "-5"
  bool posix = false;    // options end at the first operand
  bool words = false;    // whole words only
  bool plain = false;    // no options at all
  bool cwd = false;      // no operand: the folder it runs in
  const OptionRule* find(std::string_view spelling) const;
};

// The list `text` gives; throws qb::Error naming the token it can't read.
OptionList parse_option_list(std::string_view text);

// One option as given.
struct GivenOption {
  const OptionRule* rule = nullptr;  // null for an option the list does not name
  std::string spelling;              // as written, without "=value"
  std::optional<Argument> value;
};

struct ReadOptions {
  bool understood = true;          // every option is on the list and every value is known, and no
                                   // word that may be an option is one grading can't know
  bool options_known = true;       // every option is on the list and every value is known
  std::vector<Argument> operands;  // what is not an option
  std::vector<GivenOption> given;  // the options, in order
  std::list<Field> owned;          // values given inside an option ("--output=x", "-ox")
  std::list<ShellWord> owned_words;
  // Whether an option spelled `spelling` was given (any of its rule's spellings counts).
  bool has(std::string_view spelling) const;
  bool has_effect(OptionEffect effect) const;
  // The values of the options whose value is of `kind`.
  std::vector<Argument> values(OptionValue kind) const;

  ReadOptions() = default;
  ReadOptions(ReadOptions&&) = default;
  ReadOptions(const ReadOptions&) = delete;
};

ReadOptions read_options(const std::vector<Argument>& args, const OptionList& list);

// The positional arguments among a command's `args`: options count until "--" (which is
// dropped), each of `value_options` takes the next argument with it; the first positional one
// is dropped too when `skip_first`.
std::vector<std::string> positional_words(const std::vector<std::string>& args,
                                          std::initializer_list<std::string_view> value_options, bool skip_first);

}  // namespace qb::session::grading
