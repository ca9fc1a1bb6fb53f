// C++ text read as the compiler's first phases read it: line splices joined, comments dropped,
// digraphs taken for the punctuation they stand for, string literals (raw ones and those with an
// encoding prefix) as one token, adjacent literals joined into one, and line markers of
// preprocessed text followed, so that each token knows the file and line it came from. Over the
// tokens, the declarations a text makes at namespace scope, whatever its layout: the checks of
// unity batches and of SQL text read these instead of matching lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qb::testing::cpp {

struct Token {
  enum Kind { word, number, literal, character, punct };
  Kind kind = punct;
  std::string text;  // a literal's value: its characters with the escapes read; adjacent ones joined
  int file = 0;      // index into Tokens::files
  int line = 0;
};

struct Tokens {
  std::vector<std::string> files;  // as the line markers name them; files[0] is the text's own
  std::vector<Token> tokens;       // without the preprocessing directives
  struct Directive {
    int file = 0;
    int line = 0;
    std::string text;  // after the '#', splices joined, comments dropped
  };
  std::vector<Directive> directives;
};

// The tokens of `text`, named `name`. Line markers ("# 12 \"x.hpp\" 1") set the file and line of
// what follows them, as in the compiler's preprocessed output; the text of a file that `keep`
// (given its name) turns down is passed over, its line markers excepted.
Tokens tokenize(const std::string& text, const std::string& name = "",
                const std::function<bool(const std::string&)>& keep = {});

// A declaration at namespace scope.
struct Declaration {
  enum Kind { function, variable, type, alias, namespace_alias, using_directive, using_declaration };
  Kind kind = function;
  std::string scope;   // the named namespaces around it ("qb::core"); anonymous ones add nothing
  std::string name;    // for a using-directive, the namespace it names
  std::string target;  // what an alias, namespace alias or using names, blanks dropped
  bool file_local = false;  // in an anonymous namespace, or declared static
  int file = 0;
  int line = 0;
};

// The definitions (functions with a body, variables, types with a body) and the using
// declarations, directives and aliases that `tokens` make at namespace scope; member and
// qualified definitions (`int Row::width() {}`), declarations without a definition and what
// function or class bodies hold are left out.
std::vector<Declaration> namespace_declarations(const Tokens& tokens);

}  // namespace qb::testing::cpp
