// The commands grading knows, one row each: the command (a subcommand as "git log"), the grade it
// has when given only the options its row lists, the options with what each does (in the option
// list grammar of command_options.hpp), and what its operands are. What the list cannot say (a
// sed script, a find expression, which git subcommand deletes) a reader of the row's own says.
// A command or an option the table does not list is never read-only; the grade and the trust
// signature of a command follow from its row.
#pragma once

#include <algorithm>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/grading/command_options.hpp"
#include "session/grading/grades.hpp"

namespace qb::session::grading {

// What one command does, as its row and reader read it.
struct CommandEffects {
  Grade grade = Grade::G0;         // the row's, or what the reader found
  bool understood = true;          // every option and operand is one the row knows
  std::vector<Argument> reads;     // files whose content it reads, or folders it lists
  bool recursive = false;          // reads folders with all they hold (grep -r, rg)
  std::vector<Argument> writes;    // files it writes, rated as the Edit tool rates them
  std::vector<Argument> makes;     // files it makes as its own work (cp's destination, mkdir):
                                   // outside the project the command itself reaches beyond it
  std::vector<Argument> deletes;   // files it deletes
  bool deletes_recursively = false;
  std::vector<Argument> globs;     // patterns that pick the files it reads
  std::vector<Argument> lists;     // files that list the files it reads
  std::vector<Argument> code;      // code it runs, or programs
  std::vector<Argument> scripts;   // files of code it runs
  std::vector<Argument> folders;   // folders it works in (make -C, npm --prefix)
  std::vector<std::string> runs;   // command lines it runs (sed's e), rated as lines
  bool runs_unknown = false;       // runs commands grading can't see (awk's system, sed's e flag)
  bool reads_environment = false;  // prints the environment (or part of it)
  bool reads_secret = false;       // reads a file of credentials of its own (curl -n)
  bool sets_clock = false;         // date -s, date MMDDhhmm
  bool sends = false;              // sends data out
  bool destroys = false;           // deletes or overwrites beyond what `deletes` names
  bool network = false;            // reaches the network
  std::vector<std::string> signature;  // what else tells this use apart from another in trust
  std::list<Field> owned_fields;  // arguments the reader made (file names inside a script)
  std::list<ShellWord> owned_words;
  std::list<ReadOptions> readings;  // the option readings the arguments above point into

  CommandEffects() = default;
  CommandEffects(CommandEffects&&) = default;
  CommandEffects& operator=(CommandEffects&&) = default;
  // An argument for a file the command names inside its own text (a sed or awk script).
  Argument made(const std::string& name);
  // Keeps `r` as long as these effects, for its arguments to point into.
  const ReadOptions& keep(ReadOptions r) {
    readings.push_back(std::move(r));
    return readings.back();
  }
  void raise(Grade g) { grade = std::max(grade, g); }
};

enum class Operands : uint8_t {
  none,    // takes none: an operand is not understood
  text,    // words it prints, compares or waits on
  files,   // files (or folders) it reads
  search,  // a pattern (unless an option gives one), then files it reads
  other,   // its reader says
};

struct CommandRow;
// A reader of what a row's option list cannot say: `args` are the command's arguments after its
// name (and subcommand), `options` their reading by the row's list, already folded into `out`.
using CommandReader = void (*)(const CommandRow& row, const std::vector<Argument>& args, const ReadOptions& options,
                               CommandEffects& out);

struct CommandRow {
  std::string_view command;  // "ls"; "git log": git's subcommand log
  Grade grade;
  std::string_view options;
  Operands operands = Operands::files;
  CommandReader reader = nullptr;
};

std::span<const CommandRow> command_rows();

// The first argument that is not an option ("" when it is not known, or there is none): the
// subcommand of tools that have them.
std::string first_operand(const std::vector<Argument>& args);

// The row of `name` used with its first operand `sub`: the row "name sub" when there is one,
// else the row "name"; null when the table has neither.
const CommandRow* command_row(std::string_view name, std::string_view sub);

// The row's option list, read once.
const OptionList& row_options(const CommandRow& row);

// What the command of `row` does with `args` (its arguments after the command word, and after
// the subcommand for a subcommand's row).
CommandEffects read_command(const CommandRow& row, const std::vector<Argument>& args);

}  // namespace qb::session::grading
