// The texts the argument parser shows about a command: an argument's name in messages, the
// usage line, and the help page.
#pragma once

#include <string>
#include <vector>

#include "cli/arg_parser.hpp"

namespace qb::cli {

// An argument as usage and error messages name it: "<NAME>", "<NAME>...", "--long <VALUE>",
// "-s" for a flag with only a short name.
std::string display_name(const Arg& arg);

// "qb goal add [OPTIONS] --title <TITLE> <WHO> [COMMAND]": the words that name `cmd` (`path`,
// program name first), then its options (`globals` are the inherited global arguments, which
// count as its own), positionals and subcommand.
std::string usage_line(const Command& cmd, const std::vector<std::string>& path,
                       const std::vector<const Arg*>& globals);

// The help page of `cmd`: about text, usage, commands (hidden ones left out, `help` last),
// arguments and options with defaults and possible values, then -h and -V. Long help lists the
// help lines of possible values under their option instead. The texts are wrapped at spaces to
// `columns` characters a line (0: not wrapped), each under the start of its column; the usage
// line is not.
std::string help_page(const Command& cmd, const std::vector<std::string>& path,
                      const std::vector<const Arg*>& globals, bool long_help, size_t columns);

// help_page without inherited globals.
std::string render_help(const Command& cmd, const std::vector<std::string>& path, bool long_help);

}  // namespace qb::cli
