// What an awk program does besides reading its input and printing: the commands it runs
// (system(), pipes to and from commands), the files it writes and reads by name, and whether it
// reads the environment, read off a small lexer of the awk language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::session::grading {

struct AwkEffects {
  bool understood = true;   // false when the program can't be lexed or loads code (@include, @load)
  bool runs_commands = false;  // system(), "cmd" | getline, print | "cmd", |&
  bool reads_environment = false;  // ENVIRON
  std::vector<std::string> writes;  // print > "file", print >> "file"
  std::vector<std::string> reads;   // getline < "file"
  bool unnamed_files = false;       // a redirection whose file is an expression
};

AwkEffects read_awk_program(std::string_view program);

}  // namespace qb::session::grading
