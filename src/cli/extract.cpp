/*
 * Parses the arguments and turns the result into the typed command, or into the text and status to
 * end with.
 */
#include "cli/extract.hpp"

#include "cli/grammar.hpp"

namespace qb::cli {

Cli cli_from_matches(Matches m) { return Cli{group_from_matches<Commands>(m)}; }

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, size_t help_columns) {
  std::variant<Matches, ParseExit> parsed = parse_args(cli_command_for(args).help_width(help_columns), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  try {
    return cli_from_matches(std::move(std::get<Matches>(parsed)));
  } catch (const ExtractError& e) {
    // Rendered against a fresh grammar, like any other parse error.
    std::string program = args.empty() ? "qb" : args[0].substr(args[0].find_last_of('/') + 1);
    // `/usr/bin/qb` gives the program name `qb`; without a slash, npos + 1 wraps to 0 and the
    // whole of args[0] is used.
    return error_exit(cli_command(), program, e.message);
  }
}

}  // namespace qb::cli
