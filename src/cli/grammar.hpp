// The `qb` command grammar: the root command, its 31 top-level subcommands in help order and
// the nested groups below them, with every argument, default and help text. Built fresh on
// each call; nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_parser.hpp"

namespace qb::cli {

// The complete grammar: the bare root `qb` completed by cli_root_command.
Command cli_command();

// The grammar as the parse of `args` (element 0: the program) sees it: the groups other than
// the one the first word names are left without their subcommands, which a short command would
// otherwise build on every run only to never enter them. Parses exactly like cli_command().
Command cli_command_for(const std::vector<std::string>& args);

// Completes the bare root: the 31 top-level subcommands, required subcommand, help when empty,
// version "0.1.0" and the about text. A non-empty `only`: as cli_command_for for that first word.
Command cli_root_command(Command root, std::string_view only = {});

// Appends the 31 top-level subcommands, in help order, to `root` (`only`: as above).
Command cli_top_level_commands(Command root, std::string_view only = {});

// Group definitions: each takes its command with only the name set and returns it with its
// subcommands (for `usage`: its options) appended in help order.
Command patterns_subcommands(Command patterns);
Command relay_subcommands(Command relay);
Command auth_subcommands(Command auth);
Command sync_subcommands(Command sync);
Command browser_link_subcommands(Command browser_link);
Command agent_subcommands(Command agent);
Command skills_subcommands(Command skills);
Command memory_subcommands(Command memory);
Command usage_args_command(Command usage);
Command team_subcommands(Command team);
Command backup_subcommands(Command backup);
Command cloud_subcommands(Command cloud);
Command library_subcommands(Command library);

}  // namespace qb::cli
