// git by its own options and its subcommand: where it reads (-C, --git-dir, --work-tree), the
// settings that make it run other programs (-c core.pager=..., --exec-path), the grade of each
// subcommand, and git's read-only subcommands by their options (an allow-list), with the files
// they write (--output), read (--no-index, blame --contents) and the programs they run (-O, an
// external diff).
#pragma once

#include <string>
#include <vector>

#include "session/grading/grades.hpp"
#include "session/grading/read_only_commands.hpp"

namespace qb::session::grading {

struct GitReading {
  std::string sub;                 // the subcommand, "" when there is none
  size_t sub_at = 0;               // its place among the arguments
  bool understood = true;          // every global option is known, and so is the subcommand word
  bool runs_code = false;          // a setting or option that runs another program
  std::vector<Argument> folders;   // the repository or work tree it is pointed at
};

GitReading read_git(const std::vector<Argument>& args);

// The grade of the subcommand (the read-only ones G0), given its arguments after the subcommand.
Grade git_subcommand_grade(const std::string& sub, const std::vector<Argument>& args);

// Whether `sub` is one of git's read-only subcommands.
bool is_read_only_git(const std::string& sub);

// What a read-only subcommand does with `args` (its arguments after the subcommand).
CommandEffects git_read_effects(const std::string& sub, const std::vector<Argument>& args);

}  // namespace qb::session::grading
