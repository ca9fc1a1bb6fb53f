/*
 * Splits an awk program into tokens, then scans them once from left to right for the constructs
 * that reach outside the program. No syntax tree is built: the scan tracks whether it is inside a
 * print statement and how deep the brackets are, to tell a redirection from a comparison. The
 * lexer remembers the last token that was not a newline, since a slash is a division or a regular
 * expression depending on what precedes it.
 */
#include "session/grading/awk_program.hpp"

#include <cctype>

namespace qb::session::grading {

namespace {

enum class TokenKind { name, string, regex, number, punct, newline, end };

// For strings and regular expressions `text` is the content without its delimiters, so `kind` has
// to be checked as well: the string ">" and the operator have the same text.
struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;
};

class AwkLexer {
 public:
  explicit AwkLexer(std::string_view s) : s_(s) {}
  // Set when a string or regular expression is left open. Check it after each next(), as the token
  // returned then is incomplete.
  bool failed = false;

  Token next() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
    if (i_ >= s_.size()) return remember(Token{TokenKind::end, ""});
    const char c = s_[i_];
    if (c == '\n') {
      ++i_;
      return remember(Token{TokenKind::newline, "\n"});
    }
    if (c == '"') return remember(Token{TokenKind::string, quoted('"')});
    if (c == '/' && regex_allowed()) return remember(Token{TokenKind::regex, quoted('/')});
    // "@" may start a name so that "@include" arrives as one token, which read_awk_program looks
    // for.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
      const size_t from = i_++;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      return remember(Token{TokenKind::name, std::string(s_.substr(from, i_ - from))});
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      const size_t from = i_++;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
      return remember(Token{TokenKind::number, std::string(s_.substr(from, i_ - from))});
    }
    // Tried before single characters: "||" split in two would look like a pipe to the scan.
    for (std::string_view two : {">>", "|&", "||", "&&", "==", "!=", "<=", ">=", "++", "--", "+=", "-=", "*=", "/=", "%=", "^=", "**"}) {
      if (s_.substr(i_, 2) == two) {
        i_ += 2;
        return remember(Token{TokenKind::punct, std::string(two)});
      }
    }
    ++i_;
    return remember(Token{TokenKind::punct, std::string(1, c)});
  }

 private:
  Token remember(Token t) {
    if (t.kind != TokenKind::newline) last_ = t;
    return t;
  }
  // A "/" starts a regular expression unless it follows an operand.
  bool regex_allowed() const {
    if (last_.kind == TokenKind::name) return last_.text == "print" || last_.text == "printf" || last_.text == "return" ||
                                                last_.text == "in" || last_.text == "getline";
    if (last_.kind == TokenKind::string || last_.kind == TokenKind::number || last_.kind == TokenKind::regex)
      return false;
    // After a closing bracket, as in (a+b)/2 or x[i]/2, the slash divides; after an operator, a
    // comma or "{" it opens a regular expression.
    if (last_.kind == TokenKind::punct) return last_.text != ")" && last_.text != "]" && last_.text != "$" &&
                                               last_.text != "++" && last_.text != "--";
    // Nothing has been read yet, and a program may open with a pattern such as /foo/.
    return true;
  }
  std::string quoted(char q) {
    std::string out;
    ++i_;
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\n' && q == '/') break;
      // The escaped character is taken as content, so an escaped quote or slash does not close the
      // token.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        out += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      out += s_[i_++];
    }
    if (i_ >= s_.size() || s_[i_] != q) {
      failed = true;
      return out;
    }
    ++i_;
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
  Token last_;
};

}  // namespace

AwkEffects read_awk_program(std::string_view program) {
  AwkEffects out;
  AwkLexer lex(program);
  std::vector<Token> tokens;
  for (Token t = lex.next(); t.kind != TokenKind::end; t = lex.next()) {
    if (lex.failed) break;
    tokens.push_back(std::move(t));
  }
  if (lex.failed) {
    // No effects have been gathered at this point, so the other fields say nothing about the
    // program; a caller has to look at `understood` first.
    out.understood = false;
    return out;
  }
  auto is_punct = [&](size_t k, std::string_view p) {
    return k < tokens.size() && tokens[k].kind == TokenKind::punct && tokens[k].text == p;
  };
  bool in_print = false;
  int depth = 0, print_depth = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == TokenKind::name) {
      if (t.text.starts_with("@")) out.understood = false;  // @include, @load, indirect calls
      if (t.text == "system") out.runs_commands = true;
      if (t.text == "ENVIRON" || t.text == "PROCINFO") out.reads_environment = true;
      if (t.text == "print" || t.text == "printf") {
        in_print = true;
        // A redirection counts only at the depth where its print began: print $1 > "out" writes a
        // file, while in print ($1 > 5) the ">" is one bracket deeper and compares.
        print_depth = depth;
      }
      if (t.text == "getline") {
        // getline [var] < file
        size_t at = k + 1;
        // Steps over the optional variable, so getline line < "f" and getline < "f" both arrive at
        // the "<".
        if (at < tokens.size() && tokens[at].kind == TokenKind::name) ++at;
        if (is_punct(at, "<")) {
          if (at + 1 < tokens.size() && tokens[at + 1].kind == TokenKind::string) out.reads.push_back(tokens[at + 1].text);
          else out.unnamed_files = true;
        }
      }
    } else if (t.kind == TokenKind::punct) {
      const std::string& p = t.text;
      if (p == "(" || p == "[") ++depth;
      else if (p == ")" || p == "]") --depth;
      else if (p == ";" || p == "{" || p == "}") in_print = false;
      if (p == "|&") out.runs_commands = true;
      if (p == "|") {
        // "cmd" | getline, or print | "cmd": both run a command.
        if (in_print && depth == print_depth) out.runs_commands = true;
        if (k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::name && tokens[k + 1].text == "getline")
          out.runs_commands = true;
      }
      if ((p == ">" || p == ">>") && in_print && depth == print_depth) {
        // print > "log" records the name, while print > $2 has no string after the operator and
        // sets unnamed_files.
        if (k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::string) out.writes.push_back(tokens[k + 1].text);
        else out.unnamed_files = true;
      }
    } else if (t.kind == TokenKind::newline) {
      // A newline ends the print statement; one escaped with a backslash never gets here, as the
      // lexer skips it.
      in_print = false;
    }
  }
  return out;
}

}  // namespace qb::session::grading
