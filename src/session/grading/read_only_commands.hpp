// The read-only commands by their options: for each, the options that keep it read-only (an
// allow-list), which of its arguments are files it reads, and the forms in which it writes files
// (sort -o, tree -o, uniq's output, sed -i and sed's w, awk's print >, yq -i), runs commands
// (sed's e, awk's system) or prints the environment. git's read-only subcommands are read the same
// way (git_commands.hpp).
#pragma once

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/grading/command_options.hpp"

namespace qb::session::grading {

struct CommandEffects {
  bool understood = true;          // every option and operand is one the list knows
  std::vector<Argument> reads;     // files whose content it reads, or folders it lists
  bool recursive = false;          // reads folders with all they hold (grep -r, rg)
  std::vector<Argument> writes;    // files it writes
  std::vector<std::string> runs;   // command lines it runs (sed's e)
  bool runs_unknown = false;       // runs commands grading can't see (awk's system, sed's e flag)
  bool reads_environment = false;  // prints the environment (or part of it)
  bool sets_clock = false;         // date -s, date MMDDhhmm
  std::list<Field> owned_fields;  // arguments the reader made (file names inside a script)
  std::list<ShellWord> owned_words;
  std::list<ReadOptions> readings;  // the option readings the arguments above point into

  CommandEffects() = default;
  CommandEffects(CommandEffects&&) = default;
  CommandEffects& operator=(CommandEffects&&) = default;
  // The effect of a file the command names inside its own text (a sed or awk script).
  Argument made(const std::string& name);
  // Keeps `r` as long as these effects, for its arguments to point into.
  const ReadOptions& keep(ReadOptions r) {
    readings.push_back(std::move(r));
    return readings.back();
  }
};

// Whether `name` is one of the read-only commands.
bool is_read_only_command(std::string_view name);

// What the read-only command `name` does with `args` (its arguments after the command word).
CommandEffects read_only_effects(std::string_view name, const std::vector<Argument>& args);

}  // namespace qb::session::grading
