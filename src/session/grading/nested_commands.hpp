// The commands that one simple command runs in its turn, read from its words alone: what a
// wrapper runs after its own options (timeout, nice, nohup, exec, command, builtin, xargs, time,
// stdbuf, setsid), the command line that eval, trap and `sh -c` are given, find's -exec commands,
// and the command behind the shell syntax a segment starts with (reserved words, groups and
// subshells, function heads). The shell rules rate each as a command of its own.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace qb::session::grading {

// Words to rate as a simple command, or a command line to cut into segments first.
using NestedCommand = std::variant<std::vector<std::string>, std::string>;

// `command_words`: a segment's words without its leading assignments.
std::vector<NestedCommand> nested_commands(const std::vector<std::string>& command_words);

}  // namespace qb::session::grading
