// The words of a command as bash expands them, from the pieces the syntax tree gives: `~` and
// variables whose value grading knows put in (the line's own assignments first, then this
// process's environment), unquoted values split into fields, braces and globs expanded against
// the file system, quotes removed. What grading cannot know (a command's output, a variable set
// in ways it doesn't follow) stays marked as unknown.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::session::grading {

struct ShellVariable {
  std::string value;
  bool known = true;
  bool secret = false;  // holds, or was made from, a variable that may hold a secret
};

// What the shell stands in at one point of a line.
struct ShellState {
  std::string cwd;  // the folder it stands in; empty when not known
  std::map<std::string, ShellVariable, std::less<>> assigned;  // set or unset in the line
  bool globs_known = true;     // no shopt or set changed how globs expand
  // Globs already expanded in this line, by folder and pattern (nothing for one too large to
  // expand), and the directory entries the line's globs may still read; shared by the state's
  // copies.
  struct Globs {
    std::map<std::pair<std::string, std::string>, std::optional<std::vector<std::string>>> expanded;
    size_t entries_left = 100000;
  };
  std::shared_ptr<Globs> globs = std::make_shared<Globs>();
  bool splitting_known = true;  // IFS not changed

  // The variable as bash would expand it here: assigned in the line, else this process's
  // environment (not known when unset there: the agent's shell may have set it).
  ShellVariable variable(std::string_view name) const;
  void assign(const std::string& name, ShellVariable value);
  // Every variable from here on unknown (after `source`, `eval`...).
  bool everything_unknown = false;
};

// One piece of a word as written.
struct WordPiece {
  std::string text;
  bool quoted = false;    // inside quotes or after a backslash: never split, globbed or brace-expanded
  bool expanded = false;  // the value of an expansion (split and globbed when unquoted)
  bool known = true;
  bool secret = false;
  bool pipe = false;  // a process substitution: a pipe's /dev/fd path
};

// One word after expansion.
struct Field {
  std::string text;
  bool known = true;
  bool secret = false;
  bool pipe = false;
};

// How a word is expanded: as a command's word (braces, fields, globs), or as the value of an
// assignment or a here-string (one field; "~" also after each ":" of an assignment).
enum class Expansion { word, assignment, here_string };

// The fields of one word.
std::vector<Field> expand_word(const std::vector<WordPiece>& pieces, const ShellState& state,
                               Expansion how = Expansion::word);

}  // namespace qb::session::grading
