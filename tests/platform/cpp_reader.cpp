/*
 * Turns C++ text, raw or preprocessed, into tokens, and picks out of those the declarations made
 * at namespace scope, by pattern and without a full parse. Text goes first through tokenize, which
 * joins spliced lines, drops comments, sets directives apart and follows line markers, so that
 * each token carries the file and line the markers give. Its result is what namespace_declarations
 * takes: that walks the tokens once, keeps a stack of open namespaces and linkage blocks, and
 * gathers one statement at a time with the bodies left out. Each finished statement goes to
 * declaration_of, which returns a declaration or nothing. No state outlives a call.
 */
#include "platform/cpp_reader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>

namespace qb::testing::cpp {
namespace {

// The cast matters: std::isalpha has undefined behaviour for a negative value other than EOF,
// which a plain char holding a non-ASCII byte can be.
bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Punctuation, longest first; digraphs with the tokens they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kPunctuation = {{
    {"%:%:", "##"}, {"...", "..."}, {"<=>", "<=>"}, {"<<=", "<<="}, {">>=", ">>="}, {"->*", "->*"},
    {"::", "::"},   {"->", "->"},   {"++", "++"},   {"--", "--"},   {"<<", "<<"},   {">>", ">>"},
    {"<=", "<="},   {">=", ">="},   {"==", "=="},   {"!=", "!="},   {"&&", "&&"},   {"||", "||"},
    {"+=", "+="},   {"-=", "-="},   {"*=", "*="},   {"/=", "/="},   {"%=", "%="},   {"&=", "&="},
    {"|=", "|="},   {"^=", "^="},   {".*", ".*"},   {"##", "##"},   {"<:", "["},    {":>", "]"},
    {"<%", "{"},    {"%>", "}"},    {"%:", "#"},    {"{", "{"},     {"}", "}"},     {"[", "["},
    {"]", "]"},     {"(", "("},     {")", ")"},     {";", ";"},     {":", ":"},     {"?", "?"},
    {".", "."},     {"+", "+"},     {"-", "-"},     {"*", "*"},     {"/", "/"},     {"%", "%"},
    {"^", "^"},     {"&", "&"},     {"|", "|"},     {"~", "~"},     {"!", "!"},     {"=", "="},
}};

// The text with line splices joined, each character with the line of the source it came from.
struct Joined {
  std::string text;
  // One entry for each character of `text`, so the two must grow together; tokenize looks up a
  // line by character index.
  std::vector<int> lines;
};

Joined join_splices(const std::string& text) {
  Joined out;
  int line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash as the very last character is no splice: comparing at the end of the text sees
    // an empty string, which differs from both line endings, and the backslash is kept.
    if (text[i] == '\\' && (text.compare(i + 1, 1, "\n") == 0 || text.compare(i + 1, 2, "\r\n") == 0)) {
      // Moves to the newline itself; the loop's own increment then steps past it.
      i += text[i + 1] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    out.text += text[i];
    out.lines.push_back(line);
    // Counted after the push, so a newline belongs to the line it ends.
    if (text[i] == '\n') ++line;
  }
  return out;
}

// Where the comment that starts at `i` ends (past its "*/", or at the end of its line), or `i`
// when none starts there.
size_t past_comment(const std::string& s, size_t i) {
  // Stops on the newline, not past it: tokenize has to meet it to know that a new line starts.
  if (s.compare(i, 2, "//") == 0) return std::min(s.find('\n', i), s.size());
  if (s.compare(i, 2, "/*") != 0) return i;
  const size_t end = s.find("*/", i + 2);
  return end == std::string::npos ? s.size() : end + 2;
}

// The value of an ordinary literal's characters, escapes read.
std::string unescaped(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept as it is.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      // Covers the quotes and the backslash, which stand for themselves once escaped.
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// An empty `keep` keeps the tokens of every file. Otherwise it is asked once for each file name,
// when that name first appears, and the answer is stored.
Tokens tokenize(const std::string& source, const std::string& name, const std::function<bool(const std::string&)>& keep) {
  Tokens out;
  out.files.push_back(name);
  const Joined joined = join_splices(source);
  const std::string& s = joined.text;
  // `file_index`, `out.files` and `kept` share one numbering: a name's value in the map is its
  // position in the other two. The file given by `name` is number 0.
  std::map<std::string, int> file_index = {{name, 0}};
  int file = 0;
  std::vector<bool> kept = {!keep || keep(name)};
  int line_shift = 0;  // added to a source line to give the line the markers say
  bool line_start = true;
  auto line_at = [&](size_t i) { return (i < joined.lines.size() ? joined.lines[i] : joined.lines.empty() ? 1 : joined.lines.back()) + line_shift; };
  auto push = [&](Token::Kind kind, std::string text, size_t at) {
    out.tokens.push_back({kind, std::move(text), file, line_at(at)});
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    // `line_start` is left alone here and after a comment, so an indented "#", or one behind a
    // comment, still begins a directive.
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (const size_t end = past_comment(s, i); end != i) {
      i = end;
      continue;
    }
    if (line_start && (c == '#' || s.compare(i, 2, "%:") == 0)) {
      // A directive: the rest of the line, comments dropped.
      const size_t start = i + (c == '#' ? 1 : 2);
      const int at_line = line_at(i), at_file = file;
      std::string text;
      size_t k = start;
      for (; k < s.size() && s[k] != '\n'; ++k) {
        // A comment becomes one space so that the words around it stay apart. `k` goes to the
        // comment's last character because the loop adds one; a block comment may carry the
        // directive over several lines.
        if (const size_t end = past_comment(s, k); end != k) {
          text += ' ';
          k = end - 1;
          continue;
        }
        text += s[k];
      }
      i = k;
      // A line marker: "# 12 \"file\" flags" or "#line 12 \"file\"".
      std::string_view rest = text;
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      if (rest.starts_with("line")) {
        rest.remove_prefix(4);
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      }
      if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
        const int number = std::atoi(std::string(rest).c_str());
        const size_t open = rest.find('"');
        // A marker without a file name changes the line numbering only; the current file stays.
        if (open != std::string_view::npos) {
          const size_t close = rest.find('"', open + 1);
          const std::string marked = unescaped(rest.substr(open + 1, close - open - 1));
          // The index offered is the place a new name would take. For a name seen before, emplace
          // adds nothing and returns the old entry, so coming back from an included file restores
          // its first number.
          auto [it, added] = file_index.emplace(marked, static_cast<int>(out.files.size()));
          if (added) {
            out.files.push_back(marked);
            kept.push_back(!keep || keep(marked));
          }
          file = it->second;
        }
        // The next line of the text is line `number`.
        line_shift = number - (line_at(i) - line_shift) - 1;
      } else {
        out.directives.push_back({at_file, at_line, text});
      }
      continue;
    }
    // Tested only after directives are handled: markers must be followed inside a skipped file
    // too, or the way back to a kept one would be missed. Directives of skipped files are
    // therefore recorded as well.
    if (!kept[static_cast<size_t>(file)]) {
      i = std::min(s.find('\n', i), s.size());
      continue;
    }
    // A "#" further along this line is now ordinary punctuation.
    line_start = false;
    // Literals, with any encoding prefix; raw ones.
    size_t prefix_end = i;
    while (prefix_end < s.size() && word_char(s[prefix_end])) ++prefix_end;
    // The run of word characters at `i`: empty before punctuation or a bare quote, otherwise a
    // literal's prefix, an identifier or the start of a number.
    const std::string_view word = std::string_view(s).substr(i, prefix_end - i);
    const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
    const bool encoded = word == "u8" || word == "u" || word == "U" || word == "L";
    if (raw && prefix_end < s.size() && s[prefix_end] == '"') {
      const size_t open = s.find('(', prefix_end + 1);
      // In R"x(a\n)x" the delimiter is x, so the literal ends at the first )x" and its text is a\n
      // with the backslash kept: raw text does not go through unescaped.
      const std::string close = ")" + s.substr(prefix_end + 1, open - prefix_end - 1) + "\"";
      const size_t end = open == std::string::npos ? std::string::npos : s.find(close, open + 1);
      push(Token::literal, end == std::string::npos ? "" : s.substr(open + 1, end - open - 1), i);
      // An unclosed raw literal gives an empty token and uses up the rest of the text.
      i = end == std::string::npos ? s.size() : end + close.size();
      continue;
    }
    if ((encoded && prefix_end < s.size() && (s[prefix_end] == '"' || s[prefix_end] == '\'')) || c == '"' || c == '\'') {
      const size_t q = encoded ? prefix_end : i;
      const char quote = s[q];
      // A backslash takes the next character with it, so an escaped quote does not end the
      // literal. That step can carry `k` past the end of the text, hence the std::min below.
      size_t k = q + 1;
      while (k < s.size() && s[k] != quote && s[k] != '\n') k += s[k] == '\\' ? 2 : 1;
      // The encoding prefix is dropped from the text, so L"x" and "x" give equal tokens, but the
      // position is that of the prefix.
      push(quote == '"' ? Token::literal : Token::character, unescaped(std::string_view(s).substr(q + 1, k - q - 1)), i);
      i = std::min(k + 1, s.size());
      continue;
    }
    if (word_start(c)) {
      push(Token::word, std::string(word), i);
      i = prefix_end;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // A sign belongs to the number only right after e, E, p or P: 1e+5 is one token, 1+5 is
      // three. A quote needs a word character behind it, as in 1'000.
      size_t k = i + 1;
      while (k < s.size() && (word_char(s[k]) || s[k] == '.' || (s[k] == '\'' && k + 1 < s.size() && word_char(s[k + 1])) ||
                              ((s[k] == '+' || s[k] == '-') && std::string_view("eEpP").find(s[k - 1]) != std::string_view::npos)))
        ++k;
      push(Token::number, s.substr(i, k - i), i);
      i = k;
      continue;
    }
    // "<::" is "<" then "::" unless ":" or ">" follows (as the standard reads it).
    if (s.compare(i, 3, "<::") == 0 && (i + 3 >= s.size() || (s[i + 3] != ':' && s[i + 3] != '>'))) {
      // Without this, the table would match "<:" first and read A<::B> as if a bracket opened
      // after A.
      push(Token::punct, "<", i);
      ++i;
      continue;
    }
    bool matched = false;
    // The first match wins, which is why the table's order counts: with "<" ahead of "<<=", the
    // longer one would never be found. The token gets the meaning, but `i` moves by the spelling,
    // two characters for "<%".
    for (const auto& [spelling, meaning] : kPunctuation) {
      if (s.compare(i, spelling.size(), spelling) == 0) {
        push(Token::punct, std::string(meaning), i);
        i += spelling.size();
        matched = true;
        break;
      }
    }
    // A character the table lacks, such as "#" in the middle of a line, becomes a token of its
    // own, so the loop moves forward on any input.
    if (!matched) {
      push(Token::punct, std::string(1, c), i);
      ++i;
    }
  }
  // Adjacent string literals are one.
  std::vector<Token> merged;
  // The joined literal keeps the file and line of its first piece. Newlines and comments leave no
  // tokens, so pieces on separate lines join too.
  for (Token& t : out.tokens) {
    if (t.kind == Token::literal && !merged.empty() && merged.back().kind == Token::literal) merged.back().text += t.text;
    else merged.push_back(std::move(t));
  }
  out.tokens = std::move(merged);
  return out;
}

namespace {

struct Scope {
  enum Kind { named_namespace, anonymous_namespace, linkage, other };
  Kind kind = other;
  std::string name;
};

std::string joined_text(const std::vector<const Token*>& tokens, size_t from, size_t to) {
  std::string out;
  // Nothing is put between the tokens: `unsigned long` comes out as "unsignedlong", and a name to
  // compare with must be written the same way.
  for (size_t k = from; k < to && k < tokens.size(); ++k) out += tokens[k]->text;
  return out;
}

const std::array<std::string_view, 4> kClassKeys = {"struct", "class", "union", "enum"};
bool class_key(const std::string& w) { return std::find(kClassKeys.begin(), kClassKeys.end(), w) != kClassKeys.end(); }

// The declaration one namespace-scope statement makes (its tokens, without the body of a
// function, class or initializer), if it is one the checks count.
std::optional<Declaration> declaration_of(std::vector<const Token*> t, bool has_body, const std::vector<Scope>& scopes) {
  // GNU attributes, wherever they stand.
  for (size_t k = 0; k < t.size();) {
    // `t` is the function's own copy, so erasing leaves the caller's statement whole. After an
    // erase `k` stays put, because the next token has moved into its place and may be another
    // attribute.
    if (t[k]->text != "__attribute__" || k + 1 >= t.size() || t[k + 1]->text != "(") {
      ++k;
      continue;
    }
    size_t end = k + 1;
    for (int depth = 0; end < t.size(); ++end) {
      if (t[end]->text == "(") ++depth;
      if (t[end]->text == ")" && --depth == 0) break;
    }
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(k), t.begin() + static_cast<std::ptrdiff_t>(std::min(end + 1, t.size())));
  }
  // Attributes and a template head go first.
  auto drop_front = [&](size_t n) { t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(n, t.size()))); };
  // Repeats because heads and attributes can follow one another, as in template <class T>
  // [[nodiscard]].
  for (bool again = true; again && !t.empty();) {
    again = false;
    if (t[0]->text == "template" && t.size() > 1 && t[1]->text == "<") {
      int depth = 0;
      size_t k = 1;
      for (; k < t.size(); ++k) {
        // The tokenizer reads two closing brackets as one ">>", so that counts twice: in template
        // <class T = A<int>> the depth goes 1, 2, 0.
        if (t[k]->text == "<") ++depth;
        else if (t[k]->text == ">") --depth;
        else if (t[k]->text == ">>") depth -= 2;
        if (depth <= 0) break;
      }
      drop_front(k + 1);
      again = true;
    } else if (t[0]->text == "[" && t.size() > 1 && t[1]->text == "[") {
      size_t k = 2;
      while (k + 1 < t.size() && !(t[k]->text == "]" && t[k + 1]->text == "]")) ++k;
      drop_front(k + 2);
      again = true;
    }
  }
  if (t.empty()) return std::nullopt;
  Declaration d;
  // Read after the heads are gone, so the line is that of the declaration proper; most branches
  // below replace it with the line of the name.
  d.file = t[0]->file;
  d.line = t[0]->line;
  // Inside `namespace qb::core` and then `namespace detail` the scope is "qb::core::detail". An
  // anonymous namespace adds no name but makes all within it file-local; a linkage block adds
  // nothing.
  for (const Scope& s : scopes) {
    if (s.kind == Scope::named_namespace) d.scope += (d.scope.empty() ? "" : "::") + s.name;
    if (s.kind == Scope::anonymous_namespace) d.file_local = true;
  }
  const std::string& first = t[0]->text;
  if (first == "static_assert" || first == "extern" || first == "friend" || first == "asm") return std::nullopt;
  if (first == "template") return std::nullopt;  // an explicit instantiation
  if (first == "using") {
    if (t.size() > 2 && t[1]->text == "namespace") {
      d.kind = Declaration::using_directive;
      d.name = d.target = joined_text(t, 2, t.size());
      return d;
    }
    if (t.size() > 2 && t[2]->text == "=") {
      d.kind = Declaration::alias;
      d.name = t[1]->text;
      d.target = joined_text(t, 3, t.size());
      d.line = t[1]->line;
      return d;
    }
    // `using a::b;` gives the target "a::b" and the name "b".
    d.kind = Declaration::using_declaration;
    d.target = joined_text(t, 1, t.size());
    d.name = t.back()->text;
    return d;
  }
  // Only an alias such as `namespace fs = std::filesystem;` can match: a namespace with a brace is
  // opened as a scope by the caller and its statement cleared.
  if ((first == "namespace" || (first == "inline" && t.size() > 1 && t[1]->text == "namespace"))) {
    const size_t k = first == "inline" ? 2 : 1;
    if (t.size() > k + 1 && t[k + 1]->text == "=") {
      d.kind = Declaration::namespace_alias;
      d.name = t[k]->text;
      d.target = joined_text(t, k + 2, t.size());
      d.line = t[k]->line;
      return d;
    }
    return std::nullopt;
  }
  if (first == "typedef") {
    d.kind = Declaration::alias;
    // The name declared: the last word outside brackets, or the one after "(*".
    for (size_t k = 1; k + 1 < t.size(); ++k)
      if (t[k]->text == "(" && t[k + 1]->text == "*" && k + 2 < t.size()) d.name = t[k + 2]->text;
    if (d.name.empty())
      for (size_t k = t.size(); k-- > 1;)
        if (t[k]->kind == Token::word) {
          d.name = t[k]->text;
          d.line = t[k]->line;
          break;
        }
    d.target = joined_text(t, 1, t.size() - 1);
    return d;
  }
  bool is_static = false;
  // Looks at the leading words only, so the scan ends at the first punctuation or literal.
  for (size_t k = 0; k < t.size() && t[k]->kind == Token::word; ++k)
    if (t[k]->text == "static") is_static = true;
  d.file_local = d.file_local || is_static;
  // A class, struct, union or enum with a body: the name after the key.
  if (has_body) {
    // Keys are sought before the first "(" only, so a parameter written `struct A* a` does not
    // make its function a type.
    size_t paren = 0;
    while (paren < t.size() && t[paren]->text != "(") ++paren;
    for (size_t k = 0; k < paren; ++k) {
      if (!class_key(t[k]->text)) continue;
      // Steps over the second key of `enum class E`, so that E is taken as the name.
      size_t n = k + 1;
      while (n < t.size() && (t[n]->text == "class" || t[n]->text == "struct" || t[n]->text == "[" || t[n]->text == "]" ||
                              t[n]->text == "alignas"))
        ++n;
      if (n < t.size() && t[n]->kind == Token::word && (n + 1 >= t.size() || t[n + 1]->text != "::")) {
        d.kind = Declaration::type;
        d.name = t[n]->text;
        d.line = t[n]->line;
        return d;
      }
      return std::nullopt;  // an anonymous type, or a qualified one (`struct A::B {}`)
    }
  }
  // A function: the word before the first "(" outside brackets, unless qualified.
  int depth = 0;
  for (size_t k = 0; k < t.size(); ++k) {
    const std::string& x = t[k]->text;
    if (depth == 0 && (x == "=" || x == "{" || x == "[")) break;  // a variable's initializer or array
    if (x == "(" && depth == 0) {
      if (k == 0) return std::nullopt;
      size_t n = k - 1;
      std::string name = t[n]->text;
      // operator==, operator() and the like.
      while (n > 0 && t[n - 1]->text != "operator" && t[n]->kind == Token::punct) --n;
      if (n > 0 && t[n - 1]->text == "operator") {
        // The name is put together first; then `n` moves onto `operator`, so the "::" test below
        // looks at what precedes it and A::operator== is left out.
        name = "operator" + joined_text(t, n, k);
        --n;
      } else if (n > 1 && t[n - 1]->kind == Token::literal && t[n - 2]->text == "operator") {
        name = "operator\"\"" + t[n]->text;  // a literal operator: operator""h
        n -= 2;
      } else if (t[n]->text == "operator") {
        name = "operator";
      } else if (t[n]->kind != Token::word) {
        return std::nullopt;
      }
      if (n > 0 && t[n - 1]->text == "::") return std::nullopt;  // a member or a qualified name
      if (!has_body) return std::nullopt;                         // a declaration only
      d.kind = Declaration::function;
      d.name = name;
      d.line = t[n]->line;
      return d;
    }
    if (x == "(" || x == "[" || x == "{") ++depth;
    if (x == ")" || x == "]" || x == "}") --depth;
  }
  // A variable: the word before its initializer, array bounds or the end.
  size_t end = 0;
  depth = 0;
  // Angle brackets count as depth here so that the comma in `std::map<int, int> m` does not end
  // the search. In `int a = 1` it stops at "=", and the word before that is the name.
  for (; end < t.size(); ++end) {
    const std::string& x = t[end]->text;
    if (depth == 0 && (x == "=" || x == "{" || x == "[" || x == "," || x == ";")) break;
    if (x == "(" || x == "<") ++depth;
    if (x == ")" || x == ">") --depth;
  }
  if (end == 0 || end > t.size() || t[end - 1]->kind != Token::word) return std::nullopt;
  if (end >= 2 && t[end - 2]->text == "::") return std::nullopt;  // a static member defined
  if (end < 2) return std::nullopt;                                  // a lone word is no declaration
  d.kind = Declaration::variable;
  d.name = t[end - 1]->text;
  d.line = t[end - 1]->line;
  return d;
}

}  // namespace

// The statement holds pointers into `tokens`, which stays unchanged throughout. A statement still
// unfinished when the tokens run out is dropped.
std::vector<Declaration> namespace_declarations(const Tokens& tokens) {
  std::vector<Declaration> out;
  std::vector<Scope> scopes;          // the namespaces and linkage blocks open
  std::vector<const Token*> statement;  // the namespace-scope statement read so far
  int nested = 0;                     // braces inside a statement (bodies, initializers)
  int parens = 0;
  bool had_body = false;              // the statement held a body already
  auto finish = [&](bool has_body) {
    if (auto d = declaration_of(statement, has_body, scopes)) out.push_back(std::move(*d));
    statement.clear();
    had_body = false;
  };
  for (const Token& tok : tokens.tokens) {
    const std::string& x = tok.text;
    const bool is_punct = tok.kind == Token::punct;
    // Tokens inside a body are not added to the statement, so declaration_of sees `int f()`
    // without its braces. Only punctuation is counted: a literal whose text is "{" must not shift
    // the depth.
    if (nested > 0) {
      if (is_punct && x == "{") ++nested;
      if (is_punct && x == "}" && --nested == 0) {
        // A function body ends the definition; a class body or an initializer goes on to ";".
        bool class_body = false, initializer = false;
        int depth = 0;
        for (const Token* s : statement) {
          if (s->text == "(") ++depth;
          if (s->text == ")") --depth;
          // Only "=" outside parentheses marks an initializer, so `int f(int a = 1) {}` still ends
          // at its closing brace.
          if (depth == 0 && s->text == "=") initializer = true;
          if (depth == 0 && class_key(s->text) && !initializer) class_body = true;
          if (depth == 0 && s->text == "(" && !class_body) break;
        }
        // After `struct S {...}` or `int a[] = {1}` the statement stays open, and `had_body` tells
        // the ";" that a body went by.
        if (!class_body && !initializer) finish(true);
        else had_body = true;
      }
      continue;
    }
    // Braces and semicolons within parentheses are plain parts of the statement, so a default
    // argument `= {}` or a lambda passed in a call does not open a body or end the statement.
    if (is_punct && x == "(") ++parens;
    if (is_punct && x == ")") --parens;
    if (is_punct && x == "{" && parens == 0) {
      // A namespace, a linkage block, or a body.
      const bool opens_namespace = !statement.empty() && (statement[0]->text == "namespace" ||
                                                          (statement[0]->text == "inline" && statement.size() > 1 &&
                                                           statement[1]->text == "namespace"));
      if (opens_namespace) {
        std::string name;
        for (const Token* s : statement)
          if (s->text != "namespace" && s->text != "inline") name += s->text;
        if (name.empty()) {
          scopes.push_back({Scope::anonymous_namespace, ""});
        } else {
          // "namespace qb::core {" opens each in turn; one closing brace closes them all.
          scopes.push_back({Scope::named_namespace, name});
        }
        statement.clear();
        continue;
      }
      // The block's contents are read as statements of the enclosing namespace. Its scope is
      // pushed so that its closing brace does not pop the namespace around it.
      if (statement.size() == 2 && statement[0]->text == "extern" && statement[1]->kind == Token::literal) {
        scopes.push_back({Scope::linkage, ""});
        statement.clear();
        continue;
      }
      nested = 1;
      continue;
    }
    if (is_punct && x == "}" && parens == 0) {
      // Ends a statement that reached the closing brace without a ";", before the pop, so that it
      // is still placed in the scope it stood in.
      if (!statement.empty()) finish(had_body);
      if (!scopes.empty()) scopes.pop_back();
      continue;
    }
    if (is_punct && x == ";" && parens == 0) {
      finish(had_body);
      continue;
    }
    statement.push_back(&tok);
  }
  return out;
}

}  // namespace qb::testing::cpp
