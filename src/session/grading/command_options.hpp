// A command's options read against an allow-list: which options it takes, which of them take a
// value and what that value is (plain, a file it reads, a file it writes). An option the list
// does not name makes the reading not understood, so a form nobody listed is never taken for a
// harmless one.
#pragma once

#include <list>
#include <initializer_list>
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

struct OptionSpec {
  std::string_view flags;   // short options without a value ("alh1")
  std::string_view valued;  // short options that take a plain value
  std::string_view reads;   // short options whose value is a file read
  std::string_view writes;  // short options whose value is a file written
  std::initializer_list<std::string_view> long_flags = {};
  std::initializer_list<std::string_view> long_valued = {};  // "--color": also "--color=x"
  std::initializer_list<std::string_view> long_reads = {};
  std::initializer_list<std::string_view> long_writes = {};
  bool options_after_operands = true;  // GNU style: options anywhere before "--"
  bool number_options = false;         // "-5" (head, tail, uniq)
  // Long options that may also be given with one dash (find's -name, yq's -i).
};

struct ReadOptions {
  bool understood = true;          // every option is on the list and every argument's value is known
  std::vector<Argument> operands;  // what is not an option
  std::vector<Argument> reads;     // values of options that name files read
  std::vector<Argument> writes;    // values of options that name files written
  std::vector<std::string> given;  // the options given: "-l", "--all" (without "=value")
  std::list<Field> owned;         // values given inside an option ("--output=x", "-ox")
  std::list<ShellWord> owned_words;
  bool has(std::string_view option) const;

  ReadOptions() = default;
  ReadOptions(ReadOptions&&) = default;
  ReadOptions(const ReadOptions&) = delete;
};

ReadOptions read_options(const std::vector<Argument>& args, const OptionSpec& spec);

// The positional arguments among a command's `args`: options count until "--" (which is
// dropped), each of `value_options` takes the next argument with it; the first positional one
// is dropped too when `skip_first`.
std::vector<std::string> positional_words(const std::vector<std::string>& args,
                                          std::initializer_list<std::string_view> value_options, bool skip_first);

}  // namespace qb::session::grading
