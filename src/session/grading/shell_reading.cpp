/*
 * Turns a shell line into a list of simple commands with their words, redirections, place in a
 * pipeline and folder, as far as the text alone tells. read_shell_line parses the line in parts
 * and feeds them to a Reader, whose statement() picks a method by node kind and recurses. A
 * ShellState travels along with the variables and the folder, and is copied for subshells,
 * substitutions and pipeline stages so that their changes don't come back. A command takes its
 * slot in the output before its words are read, so what its substitutions run is listed after it.
 * Doubt is kept at two levels: `unclear` on a command, `unreadable` on the line. Text the grammar
 * doesn't open goes to `hidden`, to be read as lines of its own.
 */
#include "session/grading/shell_reading.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "session/grading/bash_syntax.hpp"
#include "session/grading/environment_names.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

using Pieces = std::vector<WordPiece>;

// Says that a word has run no command of its own so far; no real index comes near this value.
constexpr size_t kNoCommand = static_cast<size_t>(-1);
// The simple commands one line may hold (with loop bodies read once per value).
constexpr size_t kMaxCommands = 100000;
// A loop variable is followed through at most this many values.
constexpr size_t kMaxLoopValues = 64;

bool is(const SyntaxNode& n, std::string_view kind) { return n.kind == kind; }

// Empty text is not a number here. Callers that accept an empty value, such as the arithmetic
// checks, test for it apart.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bash's rule for variable names: `a1` and `_x` pass, `1a` and empty text don't.
bool is_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The tokens that separate, open and close statements; they carry nothing else.
constexpr std::array<std::string_view, 32> kStatementTokens = {
    ";", "&", "&&", "||", "\n", ";;", ";&", ";;&", "|", "|&", "(", ")", "{", "}", "!", "if", "then", "elif",
    "else", "fi", "while", "until", "do", "done", "for", "in", "case", "esac", "select", "function", "((", "))"};

// Callers flag the command or the line when a token fails this test, so a token missing from the
// table makes a reading doubtful, not silently wrong.
bool statement_token(const SyntaxNode& n) {
  static const std::unordered_set<std::string_view> tokens(kStatementTokens.begin(), kStatementTokens.end());
  if (n.named) return false;
  // Most tokens are one character: told apart without hashing.
  if (n.kind.size() == 1) {
    // One-character tokens don't reach the set below, so a new one has to be added here as well as
    // to kStatementTokens.
    const char c = n.kind[0];
    return c == ';' || c == '&' || c == '\n' || c == '|' || c == '(' || c == ')' || c == '{' || c == '}' || c == '!';
  }
  return tokens.count(n.kind) > 0;
}

// Backquoted text as bash reads it again: "\`", "\\" and "\$" lose their backslash.
std::string backquoted_line(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // The index moves to the escaped character, which is then copied like any other. Before other
    // characters the backslash stays: `\n` keeps both of its characters.
    if (t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == '`' || t[i + 1] == '\\' || t[i + 1] == '$')) ++i;
    out += t[i];
  }
  return out;
}

// Where the ")" that closes the "(" at `open` is, quotes and nesting followed; npos when none does.
size_t closing_paren(std::string_view t, size_t open) {
  // The character at `open` brings the depth to 1, so the first return to 0 is its partner. In `(a
  // (b) c)` the depth goes 1, 2, 1, 0 and the result is 8.
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const size_t end = t.find('\'', i + 1);
      // An unclosed quote swallows the rest, so no parenthesis after it can count.
      if (end == std::string_view::npos) return end;
      i = end;
    } else if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
    } else if (c == '`') {
      for (++i; i < t.size() && t[i] != '`'; ++i)
        if (t[i] == '\\') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Writes into the caller's LineReading, which must outlive it, and reads node text through offsets
// into `line`. It keeps what must last from one statement to the next: function names, pipeline
// numbers and redirections that wait for their command.
class Reader {
 public:
  Reader(std::string_view line, LineReading& out) : line_(line), out_(out) {}

  void statements(const SyntaxNode& n, ShellState& st) {
    for (const SyntaxNode& c : n.children) statement(c, st);
  }

  // Reads one node and leaves in `st` what the statement changed, so the next one starts from
  // there. Callers that must not see the changes pass a copy.
  void statement(const SyntaxNode& n, ShellState& st) {
    // An error flags the line but doesn't stop the reading: the commands that can still be made
    // out are listed.
    if (n.error) out_.unreadable = true;
    // Tested before anything is reserved. Nested loops read their bodies many times over, and this
    // is what brings such a line to an end.
    if (exhausted()) {
      out_.unreadable = true;
      return;
    }
    if (!n.named) {
      if (!statement_token(n)) out_.unreadable = true;
      return;
    }
    const std::string_view k = n.kind;
    if (k == "comment") return;
    // These kinds run their parts in the current shell, so the state is passed on, not copied.
    // Conditions and branches are read in order, whichever of them would run.
    if (k == "program" || k == "list" || k == "compound_statement" || k == "do_group" || k == "else_clause" ||
        k == "elif_clause" || k == "if_statement" || k == "while_statement" || k == "negated_command" ||
        k == "ERROR") {
      statements(n, st);
    } else if (k == "subshell") {
      // `(cd a; ls)` reads ls in a, but the folder and variables after the closing parenthesis are
      // those from before it.
      ShellState inner = st;
      statements(n, inner);
    } else if (k == "pipeline") {
      pipeline(n, st);
    } else if (k == "redirected_statement") {
      redirected(n, st);
    } else if (k == "command") {
      command(n, st, {});
    } else if (k == "variable_assignment" || k == "variable_assignments") {
      // Assignments standing alone are listed as a command without words. The slot is taken first,
      // so in `x=$(ls)` the assignment comes before ls.
      ShellCommand c = fresh(st);
      const size_t at = reserve();
      if (k == "variable_assignment") {
        assignment(n, st, c);
      } else {
        for (const SyntaxNode& a : n.children) {
          if (is(a, "variable_assignment")) assignment(a, st, c);
          else if (a.named) out_.unreadable = true;
        }
      }
      for (const ShellAssignment& a : c.assignments) st.assign(a.name, value_of(a.value));
      place(at, std::move(c));
    } else if (k == "declaration_command" || k == "unset_command") {
      declaration(n, st);
    } else if (k == "test_command") {
      test(n, st);
    } else if (k == "function_definition") {
      function(n, st);
    } else if (k == "for_statement") {
      for_loop(n, st);
    } else if (k == "c_style_for_statement") {
      c_for(n, st);
    } else if (k == "case_statement") {
      case_statement(n, st);
    } else {
      // A kind without a method of its own flags the line, yet its children are still read so that
      // the commands below it are listed.
      out_.unreadable = true;
      statements(n, st);
    }
  }

 private:
  // Offsets count from the start of the line the Reader was given, so nodes must come from a parse
  // of that same text.
  std::string_view text(const SyntaxNode& n) const { return line_.substr(n.start, n.end - n.start); }

  // Takes the folder as it is before the command runs, so `cd a` itself carries the old folder.
  ShellCommand fresh(const ShellState& st) const {
    ShellCommand c;
    c.cwd = st.cwd;
    c.pipeline = pipeline_;
    c.stage = stage_;
    return c;
  }
  // Hands back an index, not a reference: reading the command's words may add more commands, and
  // the vector may then move. At the limit the slot is still added, so place() has somewhere to
  // write.
  size_t reserve() {
    if (out_.commands.size() >= kMaxCommands) out_.unreadable = true;
    out_.commands.emplace_back();
    return out_.commands.size() - 1;
  }
  // Past kMaxCommands a line is not read further (loops read again for each value count too).
  bool exhausted() const { return out_.commands.size() >= kMaxCommands; }
  void place(size_t at, ShellCommand c) { out_.commands[at] = std::move(c); }

  // --- words ---

  static ShellVariable value_of(const ShellWord& w) {
    ShellVariable v;
    for (const Field& f : w.fields) {
      v.value += f.text;
      v.known = v.known && f.known;
      v.secret = v.secret || f.secret;
    }
    if (w.fields.empty()) v.known = true;
    return v;
  }

  // Commands inside a word run in a subshell: their state does not come back. Inside backquotes,
  // an escaped backquote starts a substitution of its own once bash reads the text again, which
  // the grammar does not: that text is read as a line of its own.
  void substitution(const SyntaxNode& n, const ShellState& st) {
    const std::string_view t = text(n);
    if (t.starts_with("`") && t.find("\\`") != std::string_view::npos) {
      // Cuts off the outer backquotes and takes away one level of backslashes: a body written a
      // \`b\` is handed on as a `b`.
      out_.hidden.push_back(backquoted_line(t.substr(1, t.size() >= 2 ? t.size() - 2 : 0)));
      return;
    }
    ShellState inner = st;
    const int pipeline = pipeline_, stage = stage_;
    // Commands in here don't belong to the pipeline of the command that holds them. The outer
    // place is put back at the end, because that command's later words may hold more
    // substitutions.
    pipeline_ = -1;
    stage_ = 0;
    for (const SyntaxNode& c : n.children) {
      if (!c.named) {
        // Process substitutions come through here too, which is why their opening tokens are
        // accepted.
        if (c.kind != "$(" && c.kind != ")" && c.kind != "`" && c.kind != "<(" && c.kind != ">(" && !statement_token(c))
          out_.unreadable = true;
        if (c.error) out_.unreadable = true;
        continue;
      }
      if (is(c, "file_redirect")) {
        // $(< file): the file's text, read as by cat.
        const size_t at = reserve();
        ShellCommand read = fresh(inner);
        read.group = true;
        read.redirects.push_back(file_redirect(c, inner, read.unclear));
        // Another redirection alone in a substitution, such as `$(> f)`, isn't the form that reads
        // a file.
        if (read.redirects.back().op != "<") read.unclear = true;
        place(at, std::move(read));
        continue;
      }
      statement(c, inner);
    }
    pipeline_ = pipeline;
    stage_ = stage;
  }

  void add_variable(Pieces& out, const ShellVariable& v, bool quoted, std::string& shown, std::string_view written) {
    out.push_back(WordPiece{v.value, quoted, true, v.known, v.secret});
    // The display text takes the expansion as written, such as `$TOKEN`, not its value, so a
    // secret doesn't reach it from here.
    shown += written;
  }

  // $NAME, $1, $?, $@ ...
  ShellVariable simple_variable(const SyntaxNode& n, const ShellState& st, bool& unclear) {
    for (const SyntaxNode& c : n.children) {
      if (is(c, "variable_name")) {
        const std::string name(text(c));
        // Positional parameters come from whoever calls the script or function, which the line
        // doesn't tell.
        if (all_digits(name)) return ShellVariable{"", false, false};
        return st.variable(name);
      }
      if (is(c, "special_variable_name")) {
        const std::string_view s = text(c);
        // These hold numbers. One digit keeps the value known, and nothing in it can split into
        // words or match file names.
        if (s == "?" || s == "#" || s == "$" || s == "!") return ShellVariable{"0"};
        if (s == "-") return ShellVariable{"hB"};
        return ShellVariable{"", false, false};
      }
    }
    // An expansion in which no name was found can't be followed.
    unclear = true;
    return ShellVariable{"", false, false};
  }

  // Whether the nodes of an expansion's operand are literal: plain text, quoted text and plain
  // expansions of variables, with no substitution, arithmetic or text the grammar left unread.
  bool literal_operand(const SyntaxNode& n) const {
    const std::string_view k = n.kind;
    if (!n.named) return true;
    if (k == "raw_string" || k == "ansi_c_string") return true;
    // A leaf may still hold expansions the grammar left as text, so its text is searched too. One
    // with children is refused.
    if (k == "word" || k == "regex" || k == "string_content" || k == "number" || k == "extglob_pattern")
      return n.children.empty() && !expansions_in(text(n), false).expands;
    if (k == "string" || k == "concatenation" || k == "simple_expansion" || k == "expansion")
      return std::all_of(n.children.begin(), n.children.end(), [&](const SyntaxNode& c) { return literal_operand(c); });
    // What is left, such as a command substitution or arithmetic, is not literal.
    return is(n, "variable_name") || is(n, "special_variable_name");
  }

  // A subscript that is a literal number, or @ or *: anything else is evaluated as arithmetic.
  bool literal_subscript(const SyntaxNode& sub) const {
    // Set at the "[", so the variable's name before it isn't judged. `a[3]` and `a[@]` pass;
    // `a[i]` doesn't, since i would be evaluated.
    bool open = false;
    for (const SyntaxNode& c : sub.children) {
      if (!c.named) {
        if (c.kind == "[") open = true;
        continue;
      }
      if (!open) continue;
      const std::string_view t = text(c);
      if (t == "@" || t == "*") continue;
      const std::string_view digits = t.starts_with("-") ? t.substr(1) : t;
      if ((is(c, "number") || is(c, "word")) && all_digits(digits)) continue;
      return false;
    }
    return true;
  }

  // ${NAME} and ${NAME} with an operator. The value is followed for the defaults and
  // alternatives (:- - := = :+ +), the length (#) and a few forms; any other operator gives a
  // value not known, which keeps the variable's secret. Read-only only when the name is plain or a
  // literal subscript, and the operator's words are literal: @P and @A (which expand their value
  // again), indirection (!), and offsets and subscripts that are not literal numbers (arithmetic,
  // which can run commands) are not. Whatever the operands hold runs.
  ShellVariable braced_variable(const SyntaxNode& n, const ShellState& st, bool quoted, size_t& first_inner,
                                bool& unclear) {
    // Stays empty until a name is found. An empty string means that something stood in the name's
    // place but gave no usable name, so later nodes count as operands, not as the name.
    std::optional<std::string> name;
    std::string prefix, op, transform;
    bool special = false, subscript_plain = true;
    std::vector<const SyntaxNode*> operand;
    for (const SyntaxNode& c : n.children) {
      if (!c.named) {
        if (c.kind == "${" || c.kind == "}") continue;
        // The same token means different things by position: in `${#x}` the # comes before the
        // name and asks for the length, in `${x#p}` it comes after and cuts off a prefix. For
        // `${x:-y}` the loop ends with name x, op `:-` and operand y.
        if (!name && (c.kind == "#" || c.kind == "!")) prefix = std::string(c.kind);
        else if (name && op.empty()) op = std::string(c.kind);
        else if (op == "@" && transform.empty()) transform = std::string(c.kind);
        else if (op == ":" || op == "/" || op == "//" || op == "/#" || op == "/%") operand.push_back(&c);
        else unclear = true;
        continue;
      }
      if (!name && is(c, "variable_name")) {
        name = std::string(text(c));
      } else if (!name && is(c, "special_variable_name")) {
        name = std::string(text(c));
        special = true;
      } else if (!name && is(c, "subscript")) {
        // `${a[$(cmd)]}` runs cmd, so substitutions in the subscript are read even though the
        // element's value isn't looked up.
        for (const SyntaxNode& part : c.children) {
          if (is(part, "variable_name") && !name) name = std::string(text(part));
          else if (is(part, "command_substitution")) {
            note_inner(first_inner);
            substitution(part, st);
          }
        }
        subscript_plain = literal_subscript(c);
        if (!name) name = "";
      } else if (!name) {
        name = "";
        unclear = true;
      } else {
        operand.push_back(&c);
      }
    }
    // What the operands hold runs, known or not.
    Pieces operand_pieces;
    std::string operand_shown;
    bool operand_unclear = false;
    for (const SyntaxNode* c : operand) {
      if (!c->named) continue;
      // A pattern is text the grammar leaves unread.
      if (is(*c, "regex") || is(*c, "extglob_pattern")) unread_text(text(*c), quoted, operand_unclear);
      else word_part(*c, st, quoted, operand_pieces, operand_shown, operand_unclear, first_inner);
    }
    const bool operand_literal =
        std::all_of(operand.begin(), operand.end(), [&](const SyntaxNode* c) { return literal_operand(*c); });
    // With no name there is no telling which variable this is, so the value is taken as unknown
    // and secret.
    if (!name || name->empty()) {
      unclear = true;
      return ShellVariable{"", false, true};
    }
    ShellVariable v;
    // Gives special and positional parameters the same values as simple_variable; the two must
    // stay in step.
    if (special) {
      const std::string& s = *name;
      v = s == "?" || s == "#" || s == "$" || s == "!" ? ShellVariable{"0"} : ShellVariable{"", false, false};
    } else if (all_digits(*name)) {
      v = ShellVariable{"", false, false};
    } else {
      v = st.variable(*name);
    }
    if (!subscript_plain) unclear = true;
    if (!operand_literal || operand_unclear) unclear = true;
    if (prefix == "!") {
      // Another variable's value, named by this one's (or, with * and @, the names themselves).
      unclear = true;
      if (op == "*" || op == "@") return ShellVariable{"", false, false};
      // With `${!p}` and p holding TOKEN, the result is secret if TOKEN looks like the name of a
      // secret or its value is marked as one. If p itself isn't known, it could point at a secret,
      // so the answer is yes.
      const bool target_secret = !v.known || variable_may_hold_secret(v.value) || st.variable(v.value).secret;
      return ShellVariable{"", false, target_secret};
    }
    if (prefix == "#") {
      if (!op.empty()) unclear = true;
      if (!op.empty() || !v.known) return ShellVariable{"", false, false};
      // With x holding abc, `${#x}` is 3. The length of a value not known is not known either.
      return ShellVariable{std::to_string(v.value.size())};
    }
    if (op.empty()) return v;
    ShellVariable alt;
    for (const WordPiece& p : operand_pieces) {
      alt.value += p.text;
      alt.known = alt.known && p.known;
      alt.secret = alt.secret || p.secret;
    }
    // The pieces were read from an operand that wasn't fully followed, so their joined text can't
    // be relied on.
    if (operand_unclear) alt.known = false;
    const bool unset_or_empty = v.known && v.value.empty();
    if (op == ":-" || op == "-" || op == ":=" || op == "=") {
      // With the variable's value unknown, either side may come out, so a secret in one of them
      // marks the result.
      if (!v.known) return ShellVariable{"", false, v.secret || alt.secret};
      // `${x:-a}` gives a when x is empty and b when x holds b.
      return unset_or_empty ? alt : v;
    }
    if (op == ":+" || op == "+") {
      // This operator gives the alternative or nothing, not the variable's own value, so the
      // variable's secret doesn't carry over.
      if (!v.known) return ShellVariable{"", false, alt.secret};
      return unset_or_empty ? ShellVariable{} : alt;
    }
    // The message is printed when the variable has no value and a script stops there; otherwise
    // the value passes through.
    if (op == ":?" || op == "?") return v;
    if (op == "@") {
      if (transform == "P" || transform == "A" || transform.empty()) unclear = true;
      return ShellVariable{"", false, v.secret};
    }
    if (op == ":") {
      // ${x:offset} and ${x:offset:length}: literal numbers only.
      for (const SyntaxNode* c : operand) {
        if (!c->named) continue;
        const std::string_view t = text(*c);
        if (!all_digits(t.starts_with("-") ? t.substr(1) : t)) unclear = true;
      }
      return ShellVariable{"", false, v.secret};
    }
    constexpr std::array<std::string_view, 12> kPatternOperators = {"#", "##", "%", "%%", "/", "//", "/#", "/%",
                                                                     "^", "^^", ",", ",,"};
    // These operators cut or change the value by a pattern. The result isn't computed, but a part
    // of a secret is still secret.
    if (std::find(kPatternOperators.begin(), kPatternOperators.end(), op) == kPatternOperators.end()) unclear = true;
    return ShellVariable{"", false, v.secret};
  }

  // Text the grammar leaves unread: the commands it runs are rated as lines of their own, and a
  // word that holds them (or expands anything in there) is not followed.
  void unread_text(std::string_view t, bool double_quoted, bool& unclear) {
    // None of the forms expansions_in looks for can start without one of these four characters, so
    // plain text leaves here early.
    if (t.find_first_of("`$<>") == std::string_view::npos) return;
    TextExpansions e = expansions_in(t, double_quoted);
    if (!e.expands) return;
    // Set for a plain `$x` as well as for commands: the word's text is then not what the command
    // will get.
    unclear = true;
    for (std::string& c : e.commands) out_.hidden.push_back(std::move(c));
  }

  // $'...' with its escapes decoded; nothing when it holds one grading does not decode.
  static std::optional<std::string> ansi_c(std::string_view s) {
    // Even the empty form `$''` has three characters; anything shorter isn't a whole string. The
    // next line cuts off the two opening characters and the closing quote.
    if (s.size() < 3) return std::nullopt;
    s = s.substr(2, s.size() - 3);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out += s[i];
        continue;
      }
      const char e = s[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'e': case 'E': out += '\x1b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': case '\'': case '"': case '?': out += e; break;
        case 'x': {
          int v = 0, digits = 0;
          // Takes one or two hex digits: `\x41` is 4 * 16 + 1 = 65, the letter A. Without a digit
          // the string is given up.
          while (digits < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
            const char h = s[++i];
            // Setting bit 0x20 turns a capital into a small letter, so F and f both give 15.
            v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            ++digits;
          }
          if (digits == 0) return std::nullopt;
          out += static_cast<char>(v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits, the first one already read: `\101` goes 1, 8, 65 and gives
            // A.
            int v = e - '0', digits = 1;
            while (digits < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') v = v * 8 + (s[++i] - '0'), ++digits;
            out += static_cast<char>(v);
            break;
          }
          return std::nullopt;  // \u, \U, \c...
      }
    }
    return out;
  }

  // Unquoted text: a backslash makes the next character plain (and drops a newline after it).
  static void unquoted_text(std::string_view s, Pieces& out, std::string& shown) {
    // Plain text gathers here and an escaped character gets a quoted piece of its own, so later
    // steps don't take it for a glob: `a\*b` gives a, a quoted * and b.
    std::string run;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        if (!run.empty()) out.push_back(WordPiece{std::move(run)}), run.clear();
        if (s[i + 1] != '\n') {
          out.push_back(WordPiece{std::string(1, s[i + 1]), true});
          shown += s[i + 1];
        }
        ++i;
        continue;
      }
      run += s[i];
      shown += s[i];
    }
    if (!run.empty()) out.push_back(WordPiece{std::move(run)});
  }

  // Text inside double quotes: a backslash before $ ` " \ or a newline is dropped.
  static std::string double_quoted_text(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Before other characters the backslash stays: the text `\$a\b` becomes `$a\b`.
      if (s[i] == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
        if (s[i + 1] != '\n') out += s[i + 1];
        ++i;
        continue;
      }
      out += s[i];
    }
    return out;
  }

  // Arithmetic: a number when every variable it reads holds one; its substitutions run.
  ShellVariable arithmetic(const SyntaxNode& n, const ShellState& st, size_t& first_inner) {
    // The sum isn't worked out. Callers need to know whether the result is a number, and a known
    // digit says so.
    bool known = true;
    walk_arithmetic(n, st, known, first_inner);
    return known ? ShellVariable{"0"} : ShellVariable{"", false, false};
  }
  void walk_arithmetic(const SyntaxNode& n, const ShellState& st, bool& known, size_t& first_inner) {
    // Clears `known` but doesn't set it, so a caller can run several expressions through one flag,
    // as c_for does.
    for (const SyntaxNode& c : n.children) {
      if (c.error) out_.unreadable = true;
      if (is(c, "command_substitution")) {
        note_inner(first_inner);
        substitution(c, st);
        // The output of a command can't be told from the text.
        known = false;
      } else if (is(c, "variable_name") || is(c, "simple_expansion") || is(c, "expansion") || is(c, "word")) {
        // A variable whose value is not a plain number is evaluated as an expression, which can
        // run commands through array subscripts.
        std::string_view name = text(c);
        if (is(c, "simple_expansion") || is(c, "expansion")) {
          bool unclear = false;
          size_t ignored = kNoCommand;
          ShellVariable v = is(c, "simple_expansion") ? simple_variable(c, st, unclear)
                                                      : braced_variable(c, st, false, ignored, unclear);
          // An empty value passes because bash counts it as 0 in arithmetic.
          if (unclear || !v.known || !(v.value.empty() || all_digits(v.value))) known = false;
          continue;
        }
        // A word shaped like a name is a variable even without "$"; a word of digits is a number,
        // and anything else isn't followed.
        if (is(c, "word") && !is_name(name)) {
          if (!all_digits(name)) known = false;
          continue;
        }
        const ShellVariable v = st.variable(name);
        if (!v.known || !(v.value.empty() || all_digits(v.value))) known = false;
      } else if (c.named && !is(c, "number")) {
        walk_arithmetic(c, st, known, first_inner);
      } else if (is(c, "number") && !c.children.empty()) {
        // A number node may have an expansion inside, which is read like the rest.
        walk_arithmetic(c, st, known, first_inner);
      }
    }
  }

  // Has to be called before substitution(): it notes the index the next command will get. The
  // first call for a word wins, so the range covers whatever the word runs.
  void note_inner(size_t& first_inner) const {
    if (first_inner == kNoCommand) first_inner = out_.commands.size();
  }

  // One part of a word into pieces. `quoted`: inside double quotes.
  void word_part(const SyntaxNode& n, const ShellState& st, bool quoted, Pieces& out, std::string& shown,
                 bool& unclear, size_t& first_inner) {
    if (n.error) out_.unreadable = true;
    const std::string_view k = n.kind;
    if (k == "word" || (k == "number" && n.children.empty())) {
      // The grammar may leave an expansion inside a plain word; what it runs must be noted before
      // the text is taken as it stands.
      unread_text(text(n), quoted, unclear);
      if (quoted) {
        out.push_back(WordPiece{double_quoted_text(text(n)), true});
        shown += out.back().text;
      } else {
        unquoted_text(text(n), out, shown);
      }
    } else if (k == "string_content") {
      // Inside double quotes a single quote is plain text and `<(` starts nothing, which the
      // `true` tells the search.
      unread_text(text(n), true, unclear);
      out.push_back(WordPiece{double_quoted_text(text(n)), true});
      shown += out.back().text;
    } else if (k == "raw_string") {
      const std::string_view s = text(n);
      out.push_back(WordPiece{std::string(s.substr(1, s.size() >= 2 ? s.size() - 2 : 0)), true});
      shown += out.back().text;
    } else if (k == "ansi_c_string") {
      auto decoded = ansi_c(text(n));
      if (!decoded) {
        // The raw text is kept for display but marked unknown, so it doesn't pass for the decoded
        // value.
        unclear = true;
        out.push_back(WordPiece{std::string(text(n)), true, false, false});
      } else {
        out.push_back(WordPiece{*decoded, true});
      }
      shown += out.back().text;
    } else if (k == "string" || k == "translated_string") {
      bool any = false;
      for (const SyntaxNode& c : n.children) {
        if (!c.named) {
          // The "$" belongs to the `$"..."` form. Other bare tokens within the quotes aren't
          // followed.
          if (c.kind != "\"" && c.kind != "$") unclear = true;
          continue;
        }
        any = true;
        word_part(c, st, true, out, shown, unclear, first_inner);
      }
      if (!any) out.push_back(WordPiece{"", true});  // "" is a word of its own
    } else if (k == "concatenation") {
      for (const SyntaxNode& c : n.children) {
        if (!c.named) {
          // A bare token between the joined parts stands for text that would otherwise be lost
          // from the word.
          unclear = true;
          continue;
        }
        word_part(c, st, quoted, out, shown, unclear, first_inner);
      }
    } else if (k == "simple_expansion") {
      add_variable(out, simple_variable(n, st, unclear), quoted, shown, text(n));
    } else if (k == "expansion") {
      add_variable(out, braced_variable(n, st, quoted, first_inner, unclear), quoted, shown, text(n));
    } else if (k == "command_substitution") {
      note_inner(first_inner);
      substitution(n, st);
      out.push_back(WordPiece{"", quoted, true, false});
    } else if (k == "process_substitution") {
      note_inner(first_inner);
      substitution(n, st);
      // Bash passes a process substitution to the command as a path under /dev/fd. The pipe mark
      // tells it from a file named on the line.
      WordPiece p{"/dev/fd/63", quoted, true};
      p.pipe = true;
      out.push_back(p);
    } else if (k == "arithmetic_expansion") {
      // A variable that holds more than a number is evaluated as an expression, which can run
      // commands: not followed.
      const ShellVariable v = arithmetic(n, st, first_inner);
      if (!v.known) unclear = true;
      out.push_back(WordPiece{v.value, quoted, true, v.known});
      shown += text(n);
    } else if (k == "brace_expression") {
      out.push_back(WordPiece{std::string(text(n))});
      shown += text(n);
    } else {
      // extglob patterns, arrays, regexes, $"..." pieces the grammar splits: not followed.
      unclear = true;
      unread_text(text(n), quoted, unclear);
      out.push_back(WordPiece{std::string(text(n)), quoted, false, false});
      shown += text(n);
    }
  }

  // Reads one word: word_part breaks it into pieces, then expand_word makes fields of them. One
  // word may give no field, one or several. `how` passes on the context, since bash doesn't split
  // the value in `x=$y` as it splits an argument.
  ShellWord word(const SyntaxNode& n, const ShellState& st, bool& unclear, Expansion how = Expansion::word) {
    ShellWord w;
    if ((is(n, "word") || is(n, "number")) && n.children.empty()) {
      // Most words are plain: nothing to unquote or expand.
      const std::string_view t = text(n);
      // The shortcut is right as long as this list holds each character that quoting, braces,
      // globs, the tilde or an expansion can start with in a plain word.
      if (t.find_first_of("\\{*?[~`$") == std::string_view::npos) {
        w.shown = std::string(t);
        w.fields.push_back(Field{w.shown});
        return w;
      }
    }
    Pieces pieces;
    size_t first_inner = kNoCommand;
    word_part(n, st, false, pieces, w.shown, unclear, first_inner);
    // A word counts as literal when none of its pieces came from an expansion.
    w.literal = std::none_of(pieces.begin(), pieces.end(), [](const WordPiece& p) { return p.expanded; });
    w.fields = expand_word(pieces, st, how);
    // The commands added since that index were run by this word, so the word keeps their indexes.
    if (first_inner != kNoCommand)
      for (size_t i = first_inner; i < out_.commands.size(); ++i) w.inner.push_back(i);
    return w;
  }

  void assignment(const SyntaxNode& n, const ShellState& st, ShellCommand& c) {
    ShellAssignment a;
    bool value_seen = false;
    for (const SyntaxNode& part : n.children) {
      if (is(part, "variable_name")) {
        a.name = std::string(text(part));
      } else if (is(part, "subscript")) {
        // For an element such as `a[1]=x` the whole `a[1]` is kept as the name, and the command is
        // marked because elements aren't followed.
        a.name = std::string(text(part));
        c.unclear = true;
      } else if (!part.named) {
        if (part.kind != "=" && part.kind != "+=") c.unclear = true;
        if (part.kind == "+=") c.unclear = true;  // appends to a value grading may not know
      } else if (is(part, "array")) {
        // An array: its words still expand (and run what they hold); its value is not followed.
        for (const SyntaxNode& e : part.children)
          if (e.named) (void)word(e, st, c.unclear);
        // One field with an unknown value, so later uses of the array's name don't read as empty.
        a.value.fields = {Field{"", false}};
        value_seen = true;
      } else {
        a.value = word(part, st, c.unclear, Expansion::assignment);
        value_seen = true;
      }
    }
    // `x=` sets a known, empty value.
    if (!value_seen) a.value.fields = {Field{""}};
    c.assignments.push_back(std::move(a));
  }

  // --- redirections ---

  // The number before a redirection's operator; a form such as {name}> is not followed.
  std::optional<int> descriptor(const SyntaxNode& n, bool& unclear) const {
    const std::string_view t = text(n);
    // The limit of six digits keeps std::stoi below within the range of int.
    if (t.empty() || t.size() > 6 || !all_digits(t)) {
      unclear = true;
      return std::nullopt;
    }
    return std::stoi(std::string(t));
  }

  ShellRedirect file_redirect(const SyntaxNode& n, const ShellState& st, bool& unclear) {
    ShellRedirect r;
    // Takes over a descriptor the previous redirection left behind, once. A descriptor of its own,
    // read below, replaces it.
    r.fd = carried_fd_;
    carried_fd_.reset();
    bool target_seen = false;
    for (size_t i = 0; i < n.children.size(); ++i) {
      const SyntaxNode& c = n.children[i];
      if (is(c, "file_descriptor")) {
        r.fd = descriptor(c, unclear);
      } else if (!c.named) {
        r.op = std::string(c.kind);
      } else if (c.error && r.op == "<" && c.children.size() == 1 && c.children[0].kind == ">" &&
                 c.start == n.children[i - 1].end) {
        r.op = "<>";  // the grammar does not know "<>" (open for reading and writing)
      } else if (!target_seen) {
        r.target = word(c, st, unclear);
        target_seen = true;
      } else if (i + 1 == n.children.size() && is(c, "number") && all_digits(text(c)) && text(c).size() <= 6 &&
                 c.end == n.end) {
        // `>& file 0>&1`: the grammar hangs the next redirection's descriptor on this one.
        carried_fd_ = std::stoi(std::string(text(c)));
      } else {
        // More words after the target: `> a b` is an error in bash; nothing grading follows.
        unclear = true;
      }
    }
    // `>&-` and `<&-` close a descriptor and need no target; without one, other operators are
    // incomplete.
    if (!target_seen && r.op != ">&-" && r.op != "<&-") unclear = true;
    return r;
  }

  ShellRedirect here_string(const SyntaxNode& n, const ShellState& st, bool& unclear) {
    // The text goes through word() as for an argument, but in the here-string context, where bash
    // doesn't split it.
    ShellRedirect r;
    r.op = "<<<";
    for (const SyntaxNode& c : n.children) {
      if (is(c, "file_descriptor")) r.fd = descriptor(c, unclear);
      else if (c.named) r.target = word(c, st, unclear, Expansion::here_string);
    }
    return r;
  }

  // What follows a here-document's delimiter on its line: more words of the command, more
  // redirections, and the rest of the list or pipeline, read once the command is done.
  struct HeredocTail {
    // In `cat <<EOF notes` this holds the node for notes. The pointers lead into the syntax tree,
    // so finish_tail has to run while that tree stands.
    std::vector<const SyntaxNode*> words;
    std::vector<const SyntaxNode*> redirects;
    std::vector<const SyntaxNode*> after;  // statements after && || ; 
    const SyntaxNode* pipe = nullptr;      // `| sh`
  };

  // Fills the redirection from the delimiter and the body, and sorts everything else found on the
  // line into `tail`. Those parts can't be read here, because the command they follow isn't
  // finished yet.
  ShellRedirect here_document(const SyntaxNode& n, const ShellState& st, bool& unclear, HeredocTail& tail) {
    ShellRedirect r;
    bool quoted_delimiter = false;
    for (const SyntaxNode& c : n.children) {
      if (is(c, "file_descriptor")) {
        r.fd = descriptor(c, unclear);
      } else if (!c.named) {
        if (c.kind == "<<" || c.kind == "<<-") r.op = std::string(c.kind);
        else if (!statement_token(c)) unclear = true;
      } else if (is(c, "heredoc_start")) {
        // Quoting even a part of the delimiter turns off expansion in the body. The flag must be
        // known when the body node comes, and the delimiter stands before it.
        quoted_delimiter = text(c).find_first_of("'\"\\") != std::string_view::npos;
      } else if (is(c, "heredoc_body")) {
        r.target = heredoc_body(c, st, quoted_delimiter, unclear);
      } else if (is(c, "heredoc_end")) {
      } else if (is(c, "file_redirect") || is(c, "herestring_redirect") || is(c, "heredoc_redirect")) {
        tail.redirects.push_back(&c);
      } else if (is(c, "pipeline")) {
        tail.pipe = &c;
      } else if (is(c, "command") || is(c, "list") || is(c, "redirected_statement") || is(c, "subshell") ||
                 is(c, "compound_statement") || is(c, "negated_command") || is(c, "test_command") ||
                 is(c, "if_statement") || is(c, "while_statement") || is(c, "for_statement") ||
                 is(c, "variable_assignment") || is(c, "declaration_command")) {
        tail.after.push_back(&c);
      } else {
        // A node that is neither a redirection nor a statement is one more argument of the
        // command.
        tail.words.push_back(&c);
      }
    }
    if (r.op.empty()) unclear = true;
    return r;
  }

  // Text of an unquoted here-document that the grammar did not read: its substitutions run, and
  // the variables it names are expanded (a secret among them makes the text secret).
  void body_text(std::string_view t, const ShellState& st, Pieces& pieces, bool& unclear) {
    TextExpansions e = expansions_in(t, true);
    // Taken as quoted, because bash neither splits the text of a here-document nor matches file
    // names in it.
    WordPiece p{double_quoted_text(t), true};
    if (e.expands) {
      unclear = true;
      p.known = false;
      p.expanded = true;
      for (const std::string& name : e.names) p.secret = p.secret || st.variable(name).secret;
      for (std::string& c : e.commands) out_.hidden.push_back(std::move(c));
    }
    pieces.push_back(std::move(p));
  }

  ShellWord heredoc_body(const SyntaxNode& n, const ShellState& st, bool quoted_delimiter, bool& unclear) {
    ShellWord w;
    if (quoted_delimiter) {
      // With a quoted delimiter the body is plain text: one known field, with its backslashes and
      // dollar signs as written.
      w.fields = {Field{std::string(text(n))}};
      w.shown = w.fields[0].text;
      return w;
    }
    // Unquoted: expansions and substitutions in the body are made; backslashes work as in
    // double quotes.
    Pieces pieces;
    size_t first_inner = kNoCommand;
    // Where the last part read ended. In the body `a $x b` the texts before and after `$x` have no
    // part of their own: the first is found in the gap before the child, the second after the
    // loop.
    uint32_t at = n.start;
    // The text between the parts the grammar read may still hold expansions it did not.
    auto gap = [&](std::string_view t) {
      body_text(t, st, pieces, unclear);
    };
    for (const SyntaxNode& c : n.children) {
      if (c.start > at) gap(line_.substr(at, c.start - at));
      if (is(c, "heredoc_content")) {
        gap(text(c));
      } else {
        word_part(c, st, true, pieces, w.shown, unclear, first_inner);
      }
      at = c.end;
    }
    if (n.end > at) gap(line_.substr(at, n.end - at));
    w.literal = std::none_of(pieces.begin(), pieces.end(), [](const WordPiece& p) { return p.expanded; });
    w.fields = expand_word(pieces, st, Expansion::here_string);
    // Replaces what word_part gathered with the whole body as written, since the gaps didn't add
    // to it.
    w.shown = std::string(text(n));
    if (first_inner != kNoCommand)
      for (size_t i = first_inner; i < out_.commands.size(); ++i) w.inner.push_back(i);
    return w;
  }

  // --- statements ---

  void pipeline(const SyntaxNode& n, ShellState& st) {
    const int outer = pipeline_, outer_stage = stage_;
    // The stages of one pipeline share a number and differ by stage: in `a | b | c` they are 0, 1
    // and 2. The outer place is put back at the end, as a pipeline may stand inside a stage of
    // another.
    pipeline_ = next_pipeline_++;
    stage_ = 0;
    for (const SyntaxNode& c : n.children) {
      if (!c.named) {
        if (c.kind == "|" || c.kind == "|&") ++stage_;
        else statement(c, st);
        continue;
      }
      // Each stage runs in a subshell of its own.
      ShellState inner = st;
      // The copy is dropped afterwards: `cd a | cat` leaves the folder as it was.
      statement(c, inner);
    }
    pipeline_ = outer;
    stage_ = outer_stage;
  }

  // The last command of a list or pipeline: where bash puts the redirections written after it
  // (the grammar hangs them on the whole list).
  static const SyntaxNode* last_element(const SyntaxNode* n) {
    // Goes down until the node is neither a list nor a pipeline: for `a && b | c` that is the
    // pipeline first, then c. Gives null when a list holds nothing but tokens and comments.
    while (n && (is(*n, "list") || is(*n, "pipeline"))) {
      const SyntaxNode* last = nullptr;
      for (const SyntaxNode& c : n->children)
        if (c.named && !is(c, "comment")) last = &c;
      n = last;
    }
    return n;
  }

  // Finds out whom the redirections belong to: a single command gets them directly, the last
  // command of a list gets them through attach_, and anything else becomes a group entry followed
  // by its body.
  void redirected(const SyntaxNode& n, ShellState& st) {
    std::vector<const SyntaxNode*> redirects;
    const SyntaxNode* body = nullptr;
    for (const SyntaxNode& c : n.children) {
      if (c.error) out_.unreadable = true;
      if (is(c, "file_redirect") || is(c, "heredoc_redirect") || is(c, "herestring_redirect")) redirects.push_back(&c);
      else if (c.named && !body) body = &c;
      else if (c.named || !statement_token(c)) out_.unreadable = true;
    }
    // An enclosing list may have handed this node redirections before it was reached.
    if (auto it = attach_.find(&n); it != attach_.end()) redirects.insert(redirects.end(), it->second.begin(), it->second.end());
    if (body && (is(*body, "list") || is(*body, "pipeline"))) {
      const SyntaxNode* last = last_element(body);
      if (last && (is(*last, "command") || is(*last, "redirected_statement"))) {
        // In `a && b > f` the grammar hangs `> f` on the list, but it is b that writes f. The note
        // must be made before the body is read, because command() looks it up when it gets to b.
        attach_[last].insert(attach_[last].end(), redirects.begin(), redirects.end());
        statement(*body, st);
        return;
      }
    }
    if (body && is(*body, "command")) {
      command(*body, st, redirects);
      return;
    }
    // A group, loop or subshell: its redirections stand for all it runs.
    const size_t at = reserve();
    ShellCommand group = fresh(st);
    group.group = true;
    HeredocTail tail;
    for (const SyntaxNode* r : redirects) add_redirect(*r, st, group, tail);
    // The group entry goes in ahead of its body, so the commands it covers follow it in the list.
    place(at, std::move(group));
    if (body) statement(*body, st);
    // One past the last command of the body: a group at index 2 whose body adds three commands
    // gets 6. Written through the index, as the vector may have moved meanwhile.
    out_.commands[at].body_end = out_.commands.size();
    finish_tail(tail, st, at);
  }

  void add_redirect(const SyntaxNode& r, const ShellState& st, ShellCommand& c, HeredocTail& tail) {
    if (is(r, "file_redirect")) c.redirects.push_back(file_redirect(r, st, c.unclear));
    else if (is(r, "herestring_redirect")) c.redirects.push_back(here_string(r, st, c.unclear));
    else c.redirects.push_back(here_document(r, st, c.unclear, tail));
  }

  // The rest of a here-document's line, once its command is read.
  void finish_tail(const HeredocTail& tail, ShellState& st, size_t command_at) {
    if (tail.pipe) {
      // The command at `command_at` feeds the pipeline that follows.
      ShellCommand& c = out_.commands[command_at];
      // The reference `c` is good until the loop below, where new commands may move the vector;
      // what is needed later is copied from it first.
      const int outer = pipeline_, outer_stage = stage_;
      // A command already in a pipeline keeps its number and stage, and the tail goes on counting
      // from there. Otherwise a pipeline starts here: for `cat <<EOF | sh`, cat is stage 0, and
      // the bar makes sh stage 1.
      if (c.pipeline < 0) {
        c.pipeline = next_pipeline_++;
        c.stage = 0;
      }
      pipeline_ = c.pipeline;
      stage_ = c.stage;
      for (const SyntaxNode& p : tail.pipe->children) {
        if (!p.named) {
          if (p.kind == "|" || p.kind == "|&") ++stage_;
          else statement(p, st);
          continue;
        }
        ShellState inner = st;
        statement(p, inner);
      }
      pipeline_ = outer;
      stage_ = outer_stage;
    }
    // Statements after `&&` or `;` run in the current shell, so they get the real state and can
    // change it.
    for (const SyntaxNode* s : tail.after) statement(*s, st);
  }

  void command(const SyntaxNode& n, ShellState& st, std::vector<const SyntaxNode*> outer_redirects) {
    if (auto it = attach_.find(&n); it != attach_.end())
      outer_redirects.insert(outer_redirects.end(), it->second.begin(), it->second.end());
    // Taken before the words are read, so the command comes ahead of what its own substitutions
    // run.
    const size_t at = reserve();
    ShellCommand c = fresh(st);
    c.words.reserve(n.children.size());
    HeredocTail tail;
    // Assignments before the name go into the command's assignments; after it, such text is an
    // argument.
    bool named = false;
    for (const SyntaxNode& part : n.children) {
      if (part.error) out_.unreadable = true;
      if (is(part, "variable_assignment") && !named) {
        assignment(part, st, c);
      } else if (is(part, "file_redirect") || is(part, "herestring_redirect") || is(part, "heredoc_redirect")) {
        add_redirect(part, st, c, tail);
      } else if (is(part, "command_name")) {
        named = true;
        for (const SyntaxNode& w : part.children) {
          if (w.named) c.words.push_back(word(w, st, c.unclear));
          else c.unclear = true;
        }
      } else if (part.named) {
        c.words.push_back(word(part, st, c.unclear));
      } else {
        c.unclear = true;  // a token among the words, such as a lone "$"
      }
    }
    for (const SyntaxNode* r : outer_redirects) add_redirect(*r, st, c, tail);
    // Words written after the here-document's delimiter are arguments like those before it, so
    // they are added behind them.
    for (const SyntaxNode* w : tail.words) c.words.push_back(word(*w, st, c.unclear));
    for (const SyntaxNode* r : tail.redirects) add_redirect(*r, st, c, tail);
    if (!c.words.empty()) {
      // Tells calls apart from programs of the same name. The definition must have been read
      // earlier in the line.
      if (auto name = c.words[0].single(); name && functions_.count(*name)) c.function_call = true;
    } else {
      // Without a command the assignments stay in the shell. In `A=1 cmd` they hold for cmd alone,
      // so the state isn't touched.
      for (const ShellAssignment& a : c.assignments) st.assign(a.name, value_of(a.value));
    }
    // Must come before place(), which moves the command away.
    follow_builtin(c, st);
    place(at, std::move(c));
    // Must come after place(): a pipe in the tail changes the stored command's pipeline number.
    finish_tail(tail, st, at);
  }

  // What builtins change in the shell that runs them: its folder, variables, how globs expand.
  // Every name follow_builtin looks at, so that any other command is passed over in one lookup.
  static inline const std::unordered_set<std::string_view> kChangingBuiltins = {
      "cd", "pushd", "popd", "source", ".", "eval", "shopt", "set", "read", "mapfile", "readarray", "getopts",
      "printf", "let", "select"};
  void follow_builtin(const ShellCommand& c, ShellState& st) {
    if (c.words.empty()) return;
    // A name made by an unknown expansion, or one that splits into several words, gives null here,
    // and no change is followed.
    const std::string* name = c.words[0].single();
    if (!name || !kChangingBuiltins.count(*name)) return;
    auto arg = [&](size_t k) -> std::optional<std::string> {
      const std::string* w = k < c.words.size() ? c.words[k].single() : nullptr;
      return w ? std::optional<std::string>(*w) : std::nullopt;
    };
    if (*name == "cd" || *name == "pushd") {
      size_t k = 1;
      while (k < c.words.size() && arg(k) && arg(k)->size() > 1 && arg(k)->starts_with("-") && *arg(k) != "--") ++k;
      // `cd -P -- dir` passes over -P and then --, and takes dir. A lone "-" is not skipped as an
      // option and gives no target.
      if (arg(k) && *arg(k) == "--") ++k;
      std::optional<std::string> target;
      if (k >= c.words.size()) {
        // Without an argument cd goes to HOME; if that isn't known, neither is the folder.
        const ShellVariable home = st.variable("HOME");
        if (home.known) target = home.value;
      } else if (arg(k) && *arg(k) != "-") {
        target = arg(k);
      }
      change_folder(st, target);
    } else if (*name == "popd") {
      // An empty cwd means that the folder isn't known. The stack pushd fills isn't followed, so
      // popd could lead to any earlier folder.
      st.cwd.clear();
    } else if (*name == "source" || *name == "." || *name == "eval") {
      // The text these run may change variables, folder and options alike, so nothing learned so
      // far holds for the commands after them.
      st.everything_unknown = true;
      st.cwd.clear();
      st.globs_known = false;
      st.splitting_known = false;
    } else if (*name == "shopt") {
      st.globs_known = false;
    } else if (*name == "set") {
      for (size_t k = 1; k < c.words.size(); ++k) {
        const auto a = arg(k);
        // `set -f` turns file name patterns off, and -o or +o may do the same by name. A word not
        // known could be any of these.
        if (!a || a->find('f') != std::string::npos || *a == "-o" || *a == "+o") st.globs_known = false;
        if (a && *a == "--") break;
      }
    } else if (*name == "read" || *name == "mapfile" || *name == "readarray" || *name == "getopts" ||
               *name == "printf" || *name == "let" || *name == "select") {
      // Each word that names a variable may now hold anything.
      for (size_t k = 1; k < c.words.size(); ++k) {
        const auto a = arg(k);
        if (!a) continue;
        // Cuts `x=5` down to x, as in `let x=5`.
        std::string v = a->substr(0, a->find('='));
        // The last word of printf is text to print: in `printf %s home` the variable home keeps
        // its value. After -v it names the variable that receives the output.
        if (is_name(v) && !(*name == "printf" && k == c.words.size() - 1 && arg(k - 1) != std::optional<std::string>("-v")))
          st.assign(v, ShellVariable{"", false, false});
      }
    }
  }

  void change_folder(ShellState& st, const std::optional<std::string>& target) {
    // A relative path can't be followed from an unknown folder, but an absolute one makes the
    // folder known again: after `cd "$X"; cd /tmp` it is /tmp.
    if (!target || (st.cwd.empty() && !target->starts_with("/"))) {
      st.cwd.clear();
      return;
    }
    fs::path p = target->starts_with("/") ? fs::path(*target) : fs::path(st.cwd) / *target;
    std::error_code ec;
    // Links and ".." are resolved on disk, which takes a folder that exists. The state then holds
    // the real path.
    fs::path real = fs::canonical(p, ec);
    if (ec || !fs::is_directory(real, ec)) {
      st.cwd.clear();  // a folder that isn't there (yet): where the shell ends up is not known
      return;
    }
    // Saved before cwd is replaced below; OLDPWD has to hold the folder being left.
    const ShellVariable before{st.cwd};
    st.assign("OLDPWD", before);
    st.cwd = real.string();
  }

  // Reads export, declare, unset and their like as a command whose first word is the keyword and
  // whose assignments are words. The state changes as each part is read, so later parts see the
  // earlier ones.
  void declaration(const SyntaxNode& n, ShellState& st) {
    const size_t at = reserve();
    ShellCommand c = fresh(st);
    bool first = true;
    bool nameref = false;
    for (const SyntaxNode& part : n.children) {
      if (part.error) out_.unreadable = true;
      if (!part.named) {
        if (first) {
          ShellWord w;
          w.shown = std::string(part.kind);
          w.fields = {Field{w.shown}};
          c.words.push_back(std::move(w));
          first = false;
        } else {
          c.unclear = true;
        }
        continue;
      }
      if (is(part, "variable_assignment")) {
        // assignment() adds to a command's assignments, but here the pair has to become a word, so
        // it is read into a command that is thrown away.
        ShellCommand holder;
        assignment(part, st, holder);
        ShellAssignment& a = holder.assignments.back();
        c.unclear = c.unclear || holder.unclear;
        ShellWord w;
        // With B holding 1, `export A=$B` is displayed as `A=$B` while its field holds `A=1`.
        w.shown = a.name + "=" + a.value.shown;
        w.fields = {Field{a.name + "=" + value_of(a.value).value, value_of(a.value).known, value_of(a.value).secret}};
        w.inner = a.value.inner;
        w.literal = a.value.literal;
        c.words.push_back(std::move(w));
        if (c.words[0].shown == "unset") c.unclear = true;
        // After `declare -n r=x`, r is another name for x, so the text x isn't its value.
        st.assign(a.name, nameref ? ShellVariable{"", false, false} : value_of(a.value));
      } else if (is(part, "variable_name")) {
        ShellWord w;
        w.shown = std::string(text(part));
        w.fields = {Field{w.shown}};
        c.words.push_back(std::move(w));
        // Unset variables read as empty afterwards. The branch below leaves out export and
        // readonly, which keep the value a variable has.
        if (!c.words.empty() && c.words[0].shown == "unset") st.assign(std::string(text(part)), ShellVariable{});
        else if (c.words[0].shown != "export" && c.words[0].shown != "readonly")
          st.assign(std::string(text(part)), ShellVariable{});  // declared, empty
      } else {
        ShellWord w = word(part, st, c.unclear);
        // Options stand before the names they apply to, so the flag is set by the time an
        // assignment is read.
        if (w.single() && w.single()->starts_with("-") && w.single()->find('n') != std::string::npos) nameref = true;
        if (c.words[0].shown == "unset" && w.single()) st.assign(*w.single(), ShellVariable{});
        else if (c.words[0].shown == "unset" || !w.single() || !w.single()->starts_with("-")) c.unclear = true;
        c.words.push_back(std::move(w));
      }
    }
    place(at, std::move(c));
  }

  // [ ... ], [[ ... ]], (( ... )): the words of the expression, in order.
  void test(const SyntaxNode& n, ShellState& st) {
    const size_t at = reserve();
    ShellCommand c = fresh(st);
    std::string open;
    for (const SyntaxNode& part : n.children) {
      if (!part.named) {
        if (open.empty()) open = std::string(part.kind);
        continue;
      }
      test_words(part, st, c);
    }
    ShellWord name;
    // The name is known when the parts have been read, so it is put in front afterwards: `[ -f x
    // ]` becomes the words [, -f, x and ].
    name.shown = open.empty() ? "((" : open;
    name.fields = {Field{name.shown}};
    // `[` is an ordinary command with arguments; `[[` and `((` are part of the shell's grammar.
    c.keyword = name.shown != "[";
    c.words.insert(c.words.begin(), std::move(name));
    // The closing bracket is an argument that `[` itself requires; the keyword forms get none.
    if (c.words[0].shown == "[") {
      ShellWord close;
      close.shown = "]";
      close.fields = {Field{"]"}};
      c.words.push_back(std::move(close));
    }
    place(at, std::move(c));
  }
  // Flattens the expression from left to right into words, operators included: `a == b` gives
  // three. Operands that aren't expressions themselves go through word(), so substitutions in them
  // are listed.
  void test_words(const SyntaxNode& n, ShellState& st, ShellCommand& c) {
    const std::string_view k = n.kind;
    if (k == "binary_expression" || k == "unary_expression" || k == "parenthesized_expression" ||
        k == "ternary_expression" || k == "postfix_expression") {
      for (const SyntaxNode& part : n.children) {
        if (!part.named) {
          ShellWord op;
          op.shown = std::string(part.kind);
          op.fields = {Field{op.shown}};
          c.words.push_back(std::move(op));
        } else {
          test_words(part, st, c);
        }
      }
    } else if (k == "test_operator") {
      ShellWord op;
      op.shown = std::string(text(n));
      op.fields = {Field{op.shown}};
      c.words.push_back(std::move(op));
    } else if (k == "redirected_statement" || k == "regex") {
      // A regular expression follows rules of its own and isn't made into words, so the command is
      // marked.
      c.unclear = true;
    } else if (k == "variable_name") {
      // (( x )) reads x as an arithmetic expression.
      const ShellVariable v = st.variable(text(n));
      ShellWord w;
      w.shown = std::string(text(n));
      // Known only as a number or empty; other text would be evaluated again as an expression.
      w.fields = {Field{v.value, v.known && (v.value.empty() || all_digits(v.value)), v.secret}};
      c.words.push_back(std::move(w));
    } else {
      c.words.push_back(word(n, st, c.unclear));
    }
  }

  // The body is read where the function is defined, on a copy of the state, so its commands are
  // listed but its assignments and cds don't change the shell that defines it.
  void function(const SyntaxNode& n, ShellState& st) {
    std::optional<std::string> name;
    ShellState inner = st;
    for (const SyntaxNode& part : n.children) {
      if (part.error) out_.unreadable = true;
      if (!part.named) continue;
      if (!name && is(part, "word")) {
        name = std::string(text(part));
      } else if (is(part, "file_redirect") || is(part, "heredoc_redirect") || is(part, "herestring_redirect")) {
        // A redirection written after the body, as in `f() { ls; } > out`, gets a group entry of
        // its own.
        const size_t at = reserve();
        ShellCommand group = fresh(st);
        group.group = true;
        HeredocTail tail;
        add_redirect(part, inner, group, tail);
        place(at, std::move(group));
      } else {
        statement(part, inner);
      }
    }
    // Commands read from here on that carry this name are marked as calls.
    if (name) functions_.insert(*name);
  }

  void for_loop(const SyntaxNode& n, ShellState& st) {
    std::optional<std::string> variable;
    std::vector<Field> values;
    bool values_known = true, in_seen = false;
    const SyntaxNode* body = nullptr;
    ShellCommand holder;
    for (const SyntaxNode& part : n.children) {
      if (part.error) out_.unreadable = true;
      if (!part.named) {
        if (part.kind == "in") in_seen = true;
        continue;
      }
      if (is(part, "variable_name") && !variable) {
        variable = std::string(text(part));
      } else if (is(part, "do_group") || is(part, "compound_statement")) {
        // The body is kept for later, since it can't be read before the values are gathered.
        body = &part;
      } else {
        ShellWord w = word(part, st, holder.unclear);
        for (const Field& f : w.fields) {
          values.push_back(f);
          values_known = values_known && f.known;
        }
      }
    }
    if (!in_seen) values_known = false;  // "$@"
    if (!variable || !body) {
      out_.unreadable = true;
      return;
    }
    if (!values_known || values.size() > kMaxLoopValues || values.empty()) {
      // With values unknown, too many or none, the body is read once with the variable unknown, so
      // its commands are still listed.
      st.assign(*variable, ShellVariable{"", false, false});
      statement(*body, st);
      return;
    }
    // Each value in turn: the body's commands are read once per value, so every file it names
    // is seen.
    for (size_t k = 0; k < values.size(); ++k) {
      // `for f in a b; do rm $f; done` lists rm a and then rm b. The state isn't reset between
      // turns: a cd in the body carries over to the next one, as in the shell.
      st.assign(*variable, ShellVariable{values[k].text, true, values[k].secret});
      const size_t from = out_.commands.size();
      statement(*body, st);
      // Marks the commands from the second turn on, so that copies of the same text can be told
      // from commands written on the line.
      if (k > 0)
        for (size_t i = from; i < out_.commands.size(); ++i) out_.commands[i].repeat = true;
    }
  }

  // for ((i = 0; i < n; i++)): its expressions are arithmetic, where a variable that holds more
  // than a number is evaluated (and can run commands); the variables it sets hold numbers.
  void c_for(const SyntaxNode& n, ShellState& st) {
    // Nothing here belongs to a word, so the index of the first inner command isn't kept.
    size_t ignored = kNoCommand;
    bool known = true;
    for (const SyntaxNode& part : n.children) {
      if (part.error) out_.unreadable = true;
      if (is(part, "do_group") || is(part, "compound_statement")) {
        statement(part, st);
        continue;
      }
      if (!part.named) continue;
      // Picks out `i = 0` and `i += 2`: the operator ends in "=" but isn't a comparison, so `i <=
      // n` is read as an expression.
      const bool assignment = is(part, "binary_expression") && part.children.size() >= 3 &&
                              is(part.children[0], "variable_name") && !part.children[1].named &&
                              part.children[1].kind.ends_with("=") && part.children[1].kind != "==" &&
                              part.children[1].kind != "!=" && part.children[1].kind != "<=" &&
                              part.children[1].kind != ">=";
      if (assignment) {
        for (size_t k = 2; k < part.children.size(); ++k) {
          const SyntaxNode& rhs = part.children[k];
          if (is(rhs, "variable_name")) {
            const ShellVariable v = st.variable(text(rhs));
            if (!v.known || !(v.value.empty() || all_digits(v.value))) known = false;
          } else if (rhs.named && !is(rhs, "number")) {
            walk_arithmetic(rhs, st, known, ignored);
          }
        }
        // Set so that the condition, the step and the body, which come later among the children,
        // find a number in the variable.
        st.assign(std::string(text(part.children[0])), ShellVariable{"0"});
      } else {
        walk_arithmetic(part, st, known, ignored);
      }
    }
    // The header isn't listed as a command that could carry the doubt, so it falls on the whole
    // line.
    if (!known) out_.unreadable = true;
  }

  void case_statement(const SyntaxNode& n, ShellState& st) {
    ShellCommand holder;
    bool value = false;
    for (const SyntaxNode& part : n.children) {
      if (part.error) out_.unreadable = true;
      if (!part.named) continue;
      if (is(part, "case_item")) {
        // Branches exclude one another, so each starts from the state before the case: a cd in one
        // doesn't move the commands of the next.
        ShellState branch = st;
        bool patterns = true;
        for (const SyntaxNode& c : part.children) {
          if (!c.named) {
            // In `a|b) cmd ;;` the parts up to ")" are patterns and those after it are statements.
            if (c.kind == ")") patterns = false;
            continue;
          }
          // The pattern's text isn't used; it is read for the commands it may run.
          if (patterns) (void)word(c, st, holder.unclear);
          else statement(c, branch);
        }
      } else if (!value) {
        (void)word(part, st, holder.unclear);
        value = true;
      } else {
        out_.unreadable = true;
      }
    }
    // A case has no command entry of its own to carry the mark.
    if (holder.unclear) out_.unreadable = true;
  }

  std::string_view line_;
  LineReading& out_;
  // -1 stands for outside a pipeline. next_pipeline_ just grows, so two pipelines of one reading
  // don't share a number.
  int pipeline_ = -1, stage_ = 0, next_pipeline_ = 0;
  std::set<std::string> functions_;
  std::optional<int> carried_fd_;  // the descriptor of the redirection that comes next
  std::map<const SyntaxNode*, std::vector<const SyntaxNode*>> attach_;  // redirections moved to their command
};

}  // namespace

bool ShellWord::known() const {
  // A word that expanded to no fields counts as known: it is known to be nothing.
  return std::all_of(fields.begin(), fields.end(), [](const Field& f) { return f.known; });
}

bool ShellWord::secret() const {
  return std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.secret; });
}

// Gives the text when the word is one known field, else null, which covers both a word that was
// split and one that can't be told. The pointer leads into the word and lasts as long as its
// fields do.
const std::string* ShellWord::single() const {
  if (fields.size() != 1 || !fields[0].known) return nullptr;
  return &fields[0].text;
}

// Scans text the grammar didn't open and reports whether it expands anything, which commands it
// runs and which variables it names. With `double_quoted` the text is already inside double
// quotes, so quote characters in it are plain.
TextExpansions expansions_in(std::string_view t, bool double_quoted) {
  TextExpansions out;
  bool in_double = double_quoted;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    if (c == '\\') {
      // The escaped character is stepped over, so `\$x` and an escaped backquote start nothing.
      ++i;
    } else if (c == '\'' && !in_double) {
      const size_t end = t.find('\'', i + 1);
      i = end == std::string_view::npos ? t.size() : end;
    } else if (c == '"' && !double_quoted) {
      in_double = !in_double;
    } else if (c == '`') {
      // A backslash as the last character can carry `end` one past the size, which is why std::min
      // bounds it below.
      size_t end = i + 1;
      while (end < t.size() && t[end] != '`') end += t[end] == '\\' ? 2 : 1;
      out.expands = true;
      out.commands.push_back(backquoted_line(t.substr(i + 1, std::min(end, t.size()) - i - 1)));
      i = end;
    } else if ((c == '$' || ((c == '<' || c == '>') && !in_double)) && next == '(') {
      out.expands = true;
      if (c == '$' && i + 2 < t.size() && t[i + 2] == '(') {
        ++i;  // arithmetic: what is inside is read on
        continue;
      }
      const size_t close = closing_paren(t, i + 1);
      // Without a closing parenthesis the rest of the text is taken as the command. For `$(ls)`
      // close is 4 and the text between is two characters, ls.
      const size_t end = close == std::string_view::npos ? t.size() : close;
      out.commands.emplace_back(t.substr(i + 2, end - i - 2));
      i = end;
    } else if (c == '$' && (next == '{' || next == '[')) {
      out.expands = true;
      // Steps over the prefixes, so `${#x}` and `${!x}` both name x.
      size_t at = i + 2;
      while (at < t.size() && (t[at] == '!' || t[at] == '#')) ++at;
      size_t end = at;
      while (end < t.size() && (std::isalnum(static_cast<unsigned char>(t[end])) || t[end] == '_')) ++end;
      if (end > at) out.names.emplace_back(t.substr(at, end - at));
      // Moves past the brace alone, so the cmd in `${x:-$(cmd)}` is still found.
      ++i;  // the operand is read on
    } else if (c == '$' && (std::isalpha(static_cast<unsigned char>(next)) || next == '_')) {
      out.expands = true;
      size_t end = i + 1;
      while (end < t.size() && (std::isalnum(static_cast<unsigned char>(t[end])) || t[end] == '_')) ++end;
      out.names.emplace_back(t.substr(i + 1, end - i - 1));
      // Stops on the name's last character, since the loop adds one.
      i = end - 1;
    } else if (c == '$' && next != '\0' && std::string_view("@*#?$!-0123456789").find(next) != std::string_view::npos) {
      // Positional and special parameters count as expansions but add no name, as they aren't
      // variables the state could look up.
      out.expands = true;
      ++i;
    }
  }
  return out;
}

// The entry point. The line is read as if its shell started in `cwd`, with one state carried
// through all its parts, so a cd in one part holds in the next.
LineReading read_shell_line(std::string_view line, const fs::path& cwd) {
  LineReading out;
  // A line over the limit isn't parsed at all; the result has no commands, just the mark.
  if (line.size() > kMaxShellLine) {
    out.unreadable = true;
    return out;
  }
  // A long line is read part by part as it is parsed, each part's top-level commands in turn,
  // as they would be read from the whole line's root.
  BashParts parts(line);
  // Built when the first part arrives, and again if the parser starts over.
  std::optional<Reader> reader;
  ShellState state;
  while (const BashSyntax* syntax = parts.next()) {
    // Starting over makes the earlier parts void, so commands, state, function names and pipeline
    // numbers go with them. `out` is assigned in place, and the new Reader refers to the same
    // object.
    if (!reader || parts.starts_over()) {
      out = LineReading{};
      state = ShellState{};
      state.cwd = cwd.string();
      reader.emplace(line, out);
    }
    // An incomplete parse may have left out part of the text; what it holds is still read.
    if (!syntax->complete) out.unreadable = true;
    reader->statement(syntax->root(), state);
  }
  return out;
}

}  // namespace qb::session::grading
