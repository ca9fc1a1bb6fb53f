// A shell command line read as bash reads it: the simple commands it runs (those inside
// substitutions, groups, loops, functions and here-documents too), each with its words
// expanded as far as grading can know them, its redirections, and the folder it runs in.
// Whatever the reader does not follow is marked, never guessed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/grading/shell_words.hpp"

namespace qb::session::grading {

struct ShellWord {
  std::string shown;          // as written, quotes removed from plain parts, substitutions left out
  std::vector<Field> fields;  // after expansion
  std::vector<size_t> inner;  // the commands that run to make it (substitutions), by index
  bool literal = true;        // written without any expansion

  bool known() const;
  bool secret() const;
  // The one field's text when the word expands to exactly one known field, else null.
  const std::string* single() const;
};

struct ShellRedirect {
  std::string op;          // ">", ">>", ">|", "&>", "&>>", "<", "<>", ">&", "<&", ">&-", "<&-", "<<", "<<-", "<<<"
  std::optional<int> fd;   // the descriptor written before the operator
  ShellWord target;        // the file or descriptor; for "<<" and "<<<", the text the command reads
  bool feeds_text() const { return op == "<<" || op == "<<-" || op == "<<<"; }
};

struct ShellAssignment {
  std::string name;
  ShellWord value;
};

struct ShellCommand {
  std::vector<ShellAssignment> assignments;  // before the command word (alone: the shell's own)
  std::vector<ShellWord> words;              // the command word and its arguments
  std::vector<ShellRedirect> redirects;
  std::string cwd;  // the folder it runs in; empty when not known
  int pipeline = -1;          // the pipeline it is a stage of, and which stage
  int stage = 0;
  bool unclear = false;        // holds something the reader does not follow
  bool group = false;          // stands for the redirections of a group, loop or subshell
  size_t body_end = 0;         // a group's: its body is the commands after it, up to this one
  bool function_call = false;  // calls a function defined earlier in the line
  bool keyword = false;        // "[[" or "((": the shell's own test syntax
  bool repeat = false;         // a loop body's command read again for the loop's next value
};

struct LineReading {
  std::vector<ShellCommand> commands;  // in the order bash meets them, outer before inner
  // Command lines inside text the grammar leaves unread (an expansion's operand, a
  // here-document's body, backquotes inside backquotes): bash runs them, so they are rated as
  // lines of their own.
  std::vector<std::string> hidden;
  bool unreadable = false;  // a syntax error, a missing part, or a form the reader doesn't know
};

// The command lines that `text` runs through substitutions ($(...), `...`, <(...), >(...)), and
// whether it expands anything at all; `double_quoted` when it is read as inside double quotes
// (single quotes are plain characters there).
struct TextExpansions {
  std::vector<std::string> commands;
  std::vector<std::string> names;  // the variables it names
  bool expands = false;
};
TextExpansions expansions_in(std::string_view text, bool double_quoted);

// Lines longer than this are not parsed (and are unreadable).
inline constexpr size_t kMaxShellLine = 1 << 20;

// Reads `line` as run in `cwd` with this process's environment.
LineReading read_shell_line(std::string_view line, const std::filesystem::path& cwd);

}  // namespace qb::session::grading
