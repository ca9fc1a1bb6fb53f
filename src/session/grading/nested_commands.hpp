// The commands that one simple command runs in its turn: what a wrapper runs after its own
// options (timeout, nice, nohup, exec, command, builtin, xargs, time, stdbuf, setsid, flock,
// ionice, chrt, taskset, strace, valgrind, unbuffer, busybox, systemd-run, unshare, nsenter,
// firejail, coproc, env), the command line that eval, trap, watch, `script -c` and `sh -c` are
// given, and find's -exec commands. The shell rules rate each as a command of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "session/grading/command_options.hpp"

namespace qb::session::grading {

struct NestedRun {
  enum class Kind { words, line } kind = Kind::words;
  size_t from = 0;             // words: the argument where the command it runs starts
  size_t to = 0;               // words: one past its last argument
  const Argument* line = nullptr;  // line: the argument that holds the command line
  std::vector<Argument> line_parts = {};  // line: the arguments joined with spaces (eval, watch)
  bool more_arguments = false;  // it gets arguments grading cannot see (xargs, find's {})
};

struct Unwrapped {
  bool understood = true;  // the wrapper's own options are all known (else `runs` is a guess)
  bool wrapper = false;    // the command is one that runs others
  std::vector<NestedRun> runs;
  std::vector<Argument> writes;  // files the wrapper itself writes (strace -o, script's file)
  std::vector<Argument> reads;   // files it reads (xargs -a)
  bool typescript = false;       // script writes ./typescript
};

// `name`: the command's name; `args`: its arguments after the command word.
Unwrapped nested_commands(std::string_view name, const std::vector<Argument>& args);

// Whether `name` is a command that may run others (nested_commands reads it).
bool may_run_commands(std::string_view name);

// Whether `name` is a shell that reads a script (sh, bash, dash, zsh...).
bool is_shell(std::string_view name);

}  // namespace qb::session::grading
