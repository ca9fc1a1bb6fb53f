// The layering rules of src/, checked on the source files themselves: a module includes only the
// modules before it in the module order (the QB_MODULES list of the top CMakeLists.txt), and a
// folder inside a module only the folders before it in the module's layer list (QB_LAYERS_<module>
// beside it), with every include named from src/ in quotes. Each of the rules after them says
// which files alone may do a thing: <sqlite3.h> and SQL text stay with the owner of each
// database, only the strict reader calls the JSON library's readers, only platform/fs places one
// path in another, only the shared reader looks command arguments up, and no catch block drops an
// error without saying why. Each rule has a table of the forms it must find beside it. It sits in
// the first module's suite so that every test run checks the whole tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <map>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "testing/testing.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Where SQL text and <sqlite3.h> belong: the SQLite wrapper, the task store, the ledger, the
// learning log's event store and the library's catalogue. A path ending in '/' names a folder,
// otherwise a file stem.
const std::vector<std::string> kSqlOwners = {
    "src/platform/sqlite/",
    "src/core/store/",
    "src/memory/ledger/",
    "src/memory/learnlog/event_store",
    "src/library/catalogue",
};

// The module names in layering order, read from `set(QB_MODULES ...)` in CMakeLists.txt.
std::vector<std::string> module_order() {
  const std::string cmake = testing::read_file(testing::source_dir() / "CMakeLists.txt");
  const std::string head = "set(QB_MODULES";
  size_t start = cmake.find(head);
  if (start == std::string::npos) return {};
  start += head.size();
  std::istringstream words(cmake.substr(start, cmake.find(')', start) - start));
  std::vector<std::string> order;
  for (std::string w; words >> w;) order.push_back(w);
  return order;
}

// Every C and C++ source below src/, as a path relative to the repository ("src/core/x.cpp").
std::vector<std::string> source_files() {
  const fs::path root = testing::source_dir();
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".inc"))
      files.push_back(fs::relative(entry.path(), root).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The module a source belongs to: the folder below src/ ("" for src/main.cpp).
std::string module_of(std::string_view path) {
  path.remove_prefix(4);  // "src/"
  size_t slash = path.find('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// One string literal of a source file: its text and the line it starts on.
struct Literal {
  std::string text;
  int line = 0;
};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A C++ source taken apart: its string literals, the lines its comments start on, and its code
// with comments left out and each literal (ordinary or raw, with any encoding prefix) written as
// "" (a character literal as ''). Line breaks are kept, so a line of the code is the line of the
// source.
struct ScannedSource {
  std::vector<Literal> literals;
  std::vector<Literal> comments;  // the text between the comment marks, and its first line
  std::string code;
};

ScannedSource scan_source(std::string_view code) {
  ScannedSource out;
  int line = 1;
  size_t i = 0;
  // Moves to `end`, keeping the line breaks passed in the scanned code and, when `copy`, the text.
  auto advance_to = [&](size_t end, bool copy) {
    for (size_t k = i; k < end; ++k) {
      if (code[k] == '\n') ++line;
      if (copy || code[k] == '\n') out.code += code[k];
    }
    i = end;
  };
  while (i < code.size()) {
    char c = code[i];
    if (code.compare(i, 2, "//") == 0) {
      size_t end = code.find('\n', i);
      out.comments.push_back({std::string(code.substr(i + 2, (end == std::string_view::npos ? code.size() : end) - i - 2)), line});
      advance_to(end == std::string_view::npos ? code.size() : end, false);
    } else if (code.compare(i, 2, "/*") == 0) {
      size_t end = code.find("*/", i + 2);
      out.comments.push_back({std::string(code.substr(i + 2, (end == std::string_view::npos ? code.size() : end) - i - 2)), line});
      advance_to(end == std::string_view::npos ? code.size() : end + 2, false);
      out.code += ' ';
    } else if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < code.size() && code[j] != c && code[j] != '\n') j += code[j] == '\\' ? 2 : 1;
      if (c == '"') out.literals.push_back({std::string(code.substr(i + 1, j - i - 1)), line});
      advance_to(std::min(code.size(), j + 1), false);
      out.code += std::string(2, c);
    } else if (is_word_char(c)) {
      // A whole word at once, so a digit separator (1'000) is not taken for a character literal.
      auto digit_separator = [&](size_t k) {
        return code[k] == '\'' && k > i && std::isdigit(static_cast<unsigned char>(code[k - 1]));
      };
      size_t j = i;
      while (j < code.size() && (is_word_char(code[j]) || digit_separator(j))) ++j;
      const std::string_view word = code.substr(i, j - i);
      const bool raw_prefix = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      if (j < code.size() && code[j] == '"' && raw_prefix) {
        size_t open = code.find('(', j + 1);
        if (open == std::string_view::npos) break;
        const std::string close = ")" + std::string(code.substr(j + 1, open - j - 1)) + "\"";
        size_t end = code.find(close, open + 1);
        if (end == std::string_view::npos) end = code.size();
        out.literals.push_back({std::string(code.substr(open + 1, end - open - 1)), line});
        advance_to(std::min(code.size(), end + close.size()), false);
        out.code += "\"\"";
      } else {
        advance_to(j, true);  // an encoding prefix leaves the quote to the next round
      }
    } else {
      advance_to(i + 1, true);
    }
  }
  return out;
}

std::vector<Literal> string_literals(std::string_view code) { return scan_source(code).literals; }

// Whether a string literal reads as an SQLite statement: upper-case keywords in the shape
// SQLite takes them, after white space and "--" comment lines. Texts for people ("Select a
// goal", "BEGIN PGP ...") do not match.
bool looks_like_sql(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    if (rest.substr(0, 2) != "--") break;
    size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) return false;
    rest.remove_prefix(eol + 1);
  }
  // The words and marks of the first line: "INSERT OR IGNORE INTO x (" -> INSERT OR IGNORE INTO x (
  std::vector<std::string_view> w;
  rest = rest.substr(0, rest.find('\n'));
  for (size_t i = 0; i < rest.size();) {
    if (std::isspace(static_cast<unsigned char>(rest[i]))) {
      ++i;
    } else if (is_word_char(rest[i])) {
      size_t j = i;
      while (j < rest.size() && is_word_char(rest[j])) ++j;
      w.push_back(rest.substr(i, j - i));
      i = j;
    } else {
      w.push_back(rest.substr(i++, 1));
    }
  }
  auto at = [&](size_t k) { return k < w.size() ? w[k] : std::string_view(); };
  auto is_name = [&](size_t k) { return !at(k).empty() && is_word_char(at(k)[0]); };
  auto one_of = [](std::string_view word, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), word) != set.end();
  };
  // Nothing, or a semicolon, after word k.
  auto ends_after = [&](size_t k) { return w.size() == k + 1 || (w.size() == k + 2 && w[k + 1] == ";"); };
  const std::string_view first = at(0);
  if (first == "SELECT") return w.size() > 1;
  if (first == "INSERT") return at(1) == "INTO" || (at(1) == "OR" && at(3) == "INTO");
  if (first == "REPLACE") return at(1) == "INTO";
  if (first == "UPDATE") return is_name(1) && at(2) == "SET";
  if (first == "DELETE") return at(1) == "FROM";
  if (first == "CREATE") {
    size_t k = one_of(at(1), {"UNIQUE", "TEMP", "TEMPORARY", "VIRTUAL"}) ? 2 : 1;
    return one_of(at(k), {"TABLE", "INDEX", "VIEW", "TRIGGER"});
  }
  if (first == "DROP") return one_of(at(1), {"TABLE", "INDEX", "VIEW", "TRIGGER"});
  if (first == "ALTER") return at(1) == "TABLE";
  if (first == "PRAGMA" || first == "SAVEPOINT") return is_name(1);
  if (first == "WITH") {
    size_t k = at(1) == "RECURSIVE" ? 2 : 1;
    if (!is_name(k)) return false;
    ++k;
    if (at(k) == "(") {
      while (k < w.size() && w[k] != ")") ++k;
      ++k;
    }
    return at(k) == "AS" && at(k + 1) == "(";
  }
  if (first == "RELEASE") return at(1) == "SAVEPOINT" ? is_name(2) && ends_after(2) : is_name(1) && ends_after(1);
  if (one_of(first, {"BEGIN", "COMMIT", "ROLLBACK", "END"}))
    return ends_after(0) || one_of(at(1), {"DEFERRED", "IMMEDIATE", "EXCLUSIVE", "TRANSACTION", "TO"});
  if (first == "VACUUM") return w.size() == 1 || is_name(1) || at(1) == ";";
  if (first == "ATTACH") return is_name(1) || at(1) == "'";
  return false;
}

// The target of an #include line with its quotes or angle brackets ("\"core/x.hpp\"",
// "<sqlite3.h>"), or nothing for any other line.
std::string included(std::string_view line) {
  auto skip_space = [&] {
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
  };
  skip_space();
  if (line.substr(0, 1) != "#") return "";
  line.remove_prefix(1);
  skip_space();
  if (line.substr(0, 7) != "include") return "";
  line.remove_prefix(7);
  skip_space();
  if (line.empty() || (line[0] != '"' && line[0] != '<')) return "";
  size_t end = line.find(line[0] == '"' ? '"' : '>', 1);
  return end == std::string_view::npos ? "" : std::string(line.substr(0, end + 1));
}

bool owns_sql(const std::string& path) {
  for (const auto& owner : kSqlOwners) {
    if (owner.back() == '/' ? path.rfind(owner, 0) == 0
                            : fs::path(path).replace_extension().generic_string() == owner)
      return true;
  }
  return false;
}

// "file:line: what" for every use of SQL or <sqlite3.h> in `path` (a file outside the owners).
std::vector<std::string> sql_uses(const std::string& path) {
  const std::string code = testing::read_file(testing::source_dir() / path);
  std::vector<std::string> uses;
  std::istringstream lines(code);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    if (included(line) == "<sqlite3.h>") uses.push_back(path + ":" + std::to_string(n) + ": includes <sqlite3.h>");
  }
  for (const Literal& lit : string_literals(code)) {
    if (!looks_like_sql(lit.text)) continue;
    std::string head = lit.text.substr(lit.text.find_first_not_of(" \t\r\n"), 40);
    std::replace(head.begin(), head.end(), '\n', ' ');
    uses.push_back(path + ":" + std::to_string(lit.line) + ": SQL text \"" + head + "\"");
  }
  return uses;
}

// Only the strict reader's folder may call the JSON library's own readers (which keep the last of
// a repeated key and nest without a limit). Elsewhere the library's value types are the writer
// side of the program.
const std::string kJsonReaderHome = "src/platform/json/";

// The JSON library's value types in `codes` (scanned code): its own names, and each name made an
// alias of one (`using X = ...;` or `typedef ... X;` naming one of them, so an alias of an alias
// counts too).
std::set<std::string> json_type_names(const std::vector<std::string>& codes) {
  std::set<std::string> names = {"json", "Json", "OrderedJson", "ordered_json", "basic_json"};
  static const std::regex using_alias(R"(\busing\s+(\w+)\s*=([^;]*);)");
  static const std::regex typedef_alias(R"(\btypedef\s+([^;]*?)\s*\b(\w+)\s*;)");
  static const std::regex word(R"(\w+)");
  for (bool grown = true; grown;) {
    grown = false;
    for (const std::string& code : codes) {
      // (alias, what it names) for both forms.
      for (const auto& [form, alias_at, target_at] : {std::tuple(&using_alias, 1, 2), std::tuple(&typedef_alias, 2, 1)}) {
        for (std::sregex_iterator it(code.begin(), code.end(), *form), end; it != end; ++it) {
          const std::string target = (*it)[target_at];
          bool names_one = false;
          for (std::sregex_iterator w(target.begin(), target.end(), word); w != end && !names_one; ++w)
            names_one = names.count(w->str()) > 0;
          if (names_one && names.insert((*it)[alias_at]).second) grown = true;
        }
      }
    }
  }
  return names;
}

// "file:line: what" for each use of the JSON library's own readers in scanned `code`: a call of
// T::parse, accept, sax_parse or from_cbor (and its kin) on one of `json_names` (with template
// arguments or not), their event and callback types, the _json literal, and its stream reader:
// `operator>>` named, or `>>` into a variable declared as one of `json_names`.
std::vector<std::string> json_library_reads(const std::string& path, const std::string& code,
                                            const std::set<std::string>& json_names) {
  static const std::regex call(
      R"(\b(\w+)\s*(<[^;(){}]*>)?\s*::\s*(parse|accept|sax_parse|from_(cbor|msgpack|bson|ubjson|bjdata))\s*\()");
  static const std::regex other(R"(\b(parse_event_t|parser_callback_t|json_sax)\b|""\s*_json\b|\boperator\s*>>)");
  static const std::regex declared(R"(\b(\w+)\s*(<[^;(){}]*>)?\s*&?\s*\b(\w+)\s*[;={(,)])");
  static const std::regex extract(R"(>>\s*(\w+)\b)");
  std::vector<std::string> uses;
  auto line_of = [&](std::ptrdiff_t at) { return 1 + std::count(code.begin(), code.begin() + at, '\n'); };
  std::vector<std::pair<std::ptrdiff_t, std::string>> found;
  for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) {
    if (json_names.count((*it)[1])) found.emplace_back(it->position(), (*it)[1].str() + "::" + (*it)[3].str());
  }
  for (std::sregex_iterator it(code.begin(), code.end(), other), end; it != end; ++it) {
    std::string what = it->str();
    what.erase(std::remove_if(what.begin(), what.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               what.end());
    found.emplace_back(it->position(), what);
  }
  std::set<std::string> values;
  for (std::sregex_iterator it(code.begin(), code.end(), declared), end; it != end; ++it)
    if (json_names.count((*it)[1])) values.insert((*it)[3]);
  for (std::sregex_iterator it(code.begin(), code.end(), extract), end; it != end; ++it) {
    // A ">>" that closes two template argument lists ("std::vector<std::pair<a, b>> out") reads
    // nothing: the statement before it leaves two '<' open.
    const size_t at = static_cast<size_t>(it->position());
    const size_t start = code.find_last_of(";{}", at);
    const std::string_view before = std::string_view(code).substr(start == std::string::npos ? 0 : start, at - (start == std::string::npos ? 0 : start));
    const auto open_angles = std::count(before.begin(), before.end(), '<') - std::count(before.begin(), before.end(), '>');
    if (values.count((*it)[1]) && open_angles < 2) found.emplace_back(it->position(), ">> " + (*it)[1].str());
  }
  std::sort(found.begin(), found.end());
  for (const auto& [at, what] : found) uses.push_back(path + ":" + std::to_string(line_of(at)) + ": " + what);
  return uses;
}

// An error is dropped only with a word on why: a catch block that does nothing (nothing in it, or
// empty statements) holds a comment that gives the reason (best-effort clean-up, an optional
// file, a peer gone) in two words at least; otherwise the error surfaces.

// Whether a comment's text gives a reason: two words of two letters or more.
bool says_something(std::string_view comment) {
  int words = 0;
  for (size_t i = 0; i < comment.size();) {
    size_t j = i;
    while (j < comment.size() && std::isalpha(static_cast<unsigned char>(comment[j]))) ++j;
    if (j - i >= 2) ++words;
    i = j == i ? i + 1 : j;
  }
  return words >= 2;
}

// "file:line" for each catch block of `source` that does nothing and holds no comment that
// gives a reason.
std::vector<std::string> silent_catches(const std::string& path, std::string_view source) {
  const ScannedSource scanned = scan_source(source);
  const std::string& code = scanned.code;
  auto line_at = [&](size_t at) { return 1 + static_cast<int>(std::count(code.begin(), code.begin() + at, '\n')); };
  static const std::regex head(R"(\bcatch\s*\()");
  std::vector<std::string> found;
  for (std::sregex_iterator it(code.begin(), code.end(), head), end; it != end; ++it) {
    size_t k = static_cast<size_t>(it->position() + it->length());
    for (int depth = 1; k < code.size() && depth > 0; ++k) depth += code[k] == '(' ? 1 : code[k] == ')' ? -1 : 0;
    const size_t open = code.find_first_not_of(" \t\r\n", k);
    if (open == std::string::npos || code[open] != '{') continue;
    const size_t close = code.find_first_not_of(" \t\r\n;", open + 1);
    if (close == std::string::npos || code[close] != '}') continue;  // the block does something
    const int first = line_at(static_cast<size_t>(it->position())), last = line_at(close);
    const bool says_why = std::any_of(scanned.comments.begin(), scanned.comments.end(), [&](const Literal& c) {
      return c.line >= first && c.line <= last && says_something(c.text);
    });
    if (!says_why) found.push_back(path + ":" + std::to_string(first));
  }
  return found;
}

// The one check of whether a path lies inside a folder, and where it lives.
constexpr std::string_view kPathInsideFile = "src/platform/fs/path_inside.cpp";
constexpr std::array<std::string_view, 4> kPathInsideCalls = {"path_below(", "path_inside(", "resolved_inside(",
                                                              "path_text_below("};
// Words of a function name that say it places one path in another.
constexpr std::array<std::string_view, 8> kPlacingWords = {"inside", "under", "below",  "within",
                                                           "covers", "lies",  "beneath", "relative"};

// Whether a parameter ("const fs::path& root", "const std::string& base = {}") holds a path: a
// filesystem path, or a text named as one.
bool path_parameter(std::string_view param) {
  param = param.substr(0, param.find('='));
  while (!param.empty() && !is_word_char(param.back())) param.remove_suffix(1);
  size_t start = param.size();
  while (start > 0 && is_word_char(param[start - 1])) --start;
  const std::string_view type = param.substr(0, start), name = param.substr(start);
  auto has_word = [](std::string_view text, std::string_view word) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool before = at > 0 && is_word_char(text[at - 1]);
      const bool after = at + word.size() < text.size() && is_word_char(text[at + word.size()]);
      if (!before && !after) return true;
    }
    return false;
  };
  if (has_word(type, "path")) return true;
  if (!has_word(type, "string") && !has_word(type, "string_view")) return false;
  for (std::string_view hint : {"path", "folder", "root", "dir", "base"})
    if (name.find(hint) != std::string_view::npos) return true;
  return false;
}

// A function defined in blanked code: its name, where the name starts, its parameters as written
// and its body from the opening brace to the closing one.
struct Definition {
  std::string_view name;
  size_t at = 0;
  std::vector<std::string_view> params;
  std::string_view body;
};

// The functions that `code` (comments and texts blanked) defines, a body following the parameters
// after qualifiers at most; declarations and calls are passed over.
std::vector<Definition> function_definitions(std::string_view code) {
  std::vector<Definition> found;
  for (size_t open = code.find('('); open != std::string_view::npos; open = code.find('(', open + 1)) {
    size_t name_end = open;
    while (name_end > 0 && code[name_end - 1] == ' ') --name_end;
    size_t name_start = name_end;
    while (name_start > 0 && is_word_char(code[name_start - 1])) --name_start;
    const std::string_view name = code.substr(name_start, name_end - name_start);
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The parameters, split at the commas outside brackets and template arguments (a '>' of "->"
    // or of a comparison in a call's arguments closes none).
    std::vector<std::string_view> params;
    int depth = 0, angles = 0;
    size_t close = open + 1, from = open + 1;
    for (; close < code.size(); ++close) {
      const char c = code[close];
      if (c == ')' && depth == 0) break;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (c == '<') ++angles;
      if (c == '>' && angles > 0 && code[close - 1] != '-') --angles;
      if (c == ',' && depth == 0 && angles == 0) {
        params.push_back(code.substr(from, close - from));
        from = close + 1;
      }
    }
    if (close >= code.size()) continue;
    params.push_back(code.substr(from, close - from));
    size_t body = code.find_first_not_of(" \n\t", close + 1);
    for (std::string_view qualifier : {"const", "noexcept", "override"}) {
      if (body != std::string_view::npos && code.substr(body, qualifier.size()) == qualifier)
        body = code.find_first_not_of(" \n\t", body + qualifier.size());
    }
    if (body == std::string_view::npos || code[body] != '{') continue;
    size_t end = body + 1;
    for (int braces = 1; end < code.size() && braces > 0; ++end) braces += code[end] == '{' ? 1 : code[end] == '}' ? -1 : 0;
    found.push_back({name, name_start, std::move(params), code.substr(body, end - body)});
  }
  return found;
}

// "line: name" of a definition.
std::string definition_at(std::string_view code, const Definition& d) {
  const int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + d.at, '\n'));
  return std::to_string(line) + ": " + std::string(d.name);
}

// Whether one of the words of `name` (split at '_') is among `words`.
template <size_t N>
bool named_with(std::string_view name, const std::array<std::string_view, N>& words) {
  for (size_t w = 0; w <= name.size();) {
    const size_t end = std::min(name.find('_', w), name.size());
    if (std::find(words.begin(), words.end(), name.substr(w, end - w)) != words.end()) return true;
    w = end + 1;
  }
  return false;
}

// The arguments of the call whose opening bracket is at `open` in blanked code, split at the
// commas outside brackets; nothing when the call does not close.
std::vector<std::string_view> call_arguments(std::string_view code, size_t open) {
  std::vector<std::string_view> args;
  int depth = 0;
  for (size_t k = open + 1, from = open + 1; k < code.size(); ++k) {
    const char c = code[k];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth-- == 0) {
      args.push_back(code.substr(from, k - from));
      return args;
    }
    if (c == ',' && depth == 0) {
      args.push_back(code.substr(from, k - from));
      from = k + 1;
    }
  }
  return {};
}

// Only the shared check (kPathInsideFile) may test whether the text of one path begins with
// another's, or ask the file system for one path relative to another. "line: what" for each
// such test in `code` (comments and texts blanked): a.starts_with(b), a.rfind(b, 0) and
// a.compare(0, n, b) where b names a path (a word with path, folder, root, dir, base or home in
// it, or the text of a path object), fs::relative and fs::proximate, and the lexical forms.
std::vector<std::string> own_path_prefix_tests(std::string_view code) {
  static const std::regex test(R"((\.|->)\s*(starts_with|rfind|compare)\s*\(|\b(relative|proximate|lexically_relative|lexically_proximate)\s*\()");
  static const std::regex names_path(
      R"(\.\s*(string|native|generic_string|u8string)\s*\(\s*\)|\w*(path|folder|root|dir|base|home)\w*)", std::regex::icase);
  const std::string text(code);
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), test), end; it != end; ++it) {
    const size_t at = static_cast<size_t>(it->position());
    const int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + at, '\n'));
    const std::vector<std::string_view> args = call_arguments(code, at + it->length() - 1);
    auto trimmed = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    auto a_path = [&](std::string_view arg) { return std::regex_search(std::string(arg), names_path); };
    if ((*it)[3].matched) {
      // A call of fs::relative or a member of that name, not a name of our own ("relative_to").
      const size_t before = code.find_last_not_of(" \t\n", at == 0 ? 0 : at - 1);
      const bool qualified_or_member = at > 0 && before != std::string_view::npos &&
                                       (code[before] == ':' || code[before] == '.' || code[before] == '>');
      if (qualified_or_member) found.push_back(std::to_string(line) + ": " + (*it)[3].str());
      continue;
    }
    const std::string call = (*it)[2];
    const bool prefix = (call == "starts_with" && args.size() == 1 && a_path(args[0])) ||
                        (call == "rfind" && args.size() == 2 && trimmed(args[1]) == "0" && a_path(args[0])) ||
                        (call == "compare" && args.size() >= 3 && trimmed(args[0]) == "0" && a_path(args[2]));
    if (prefix) found.push_back(std::to_string(line) + ": " + call);
  }
  return found;
}

// A function defined in `code` (comments and texts blanked) that takes two paths, is named for
// placing one in the other, and does not ask the shared check: "line: name".
std::vector<std::string> own_path_inside_checks(std::string_view code) {
  std::vector<std::string> found;
  for (const Definition& d : function_definitions(code)) {
    if (!named_with(d.name, kPlacingWords)) continue;
    if (std::count_if(d.params.begin(), d.params.end(), path_parameter) < 2) continue;
    const bool asks = std::any_of(kPathInsideCalls.begin(), kPathInsideCalls.end(),
                                  [&](std::string_view call) { return d.body.find(call) != std::string_view::npos; });
    if (!asks) found.push_back(definition_at(code, d));
  }
  return found;
}

// Only the reader of command arguments, and the reader of a JSON-RPC request's envelope (its
// method, and the tool's name and arguments in its params), may look a member of a command's
// arguments up. Everywhere else they are called `args`, `arguments` or `params` and read through
// an Arguments object.
constexpr std::array<std::string_view, 2> kArgumentReaderFiles = {"src/platform/json/arguments.cpp",
                                                                  "src/cli/mcp/server.cpp"};
// Words of a function name that say it reads an argument.
constexpr std::array<std::string_view, 4> kArgumentWords = {"arg", "args", "argument", "arguments"};

// Where `code` (comments and texts blanked) reads an argument on its own: a member of `args`,
// `arguments` or `params` looked up by key (find, contains, value, at, count or a subscript:
// "line: args.find"), unless the name is declared as an Arguments object in the file, or a
// function named for reading an argument that takes JSON and looks a member up in it without the
// shared reader ("line: name").
std::vector<std::string> own_argument_reads(std::string_view code) {
  static const std::regex lookup(
      R"(\b(args|arguments|params)\s*(\.|->)\s*(find|contains|value|at|count)\s*\(|\b(args|arguments|params)\s*\[\s*""\s*\](?!\s*=[^=]))");
  static const std::regex member_lookup(R"((\.|->)\s*(find|contains|value|at|count)\s*\(|\[\s*""\s*\](?!\s*=[^=]))");
  static const std::regex reader(R"(\bArguments\s*&?\s*(args|arguments|params)\b)");
  const std::string text(code);
  std::set<std::string> readers;
  for (std::sregex_iterator it(text.begin(), text.end(), reader), end; it != end; ++it) readers.insert((*it)[1]);
  std::vector<std::pair<size_t, std::string>> found;
  for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it) {
    if (readers.count((*it)[1].matched ? (*it)[1].str() : (*it)[4].str())) continue;  // the shared reader's own calls
    std::string call = it->str();
    call.erase(std::remove_if(call.begin(), call.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               call.end());
    const size_t at = static_cast<size_t>(it->position());
    const int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + at, '\n'));
    const size_t bracket = call.find('[');
    found.emplace_back(at, std::to_string(line) + ": " +
                               (bracket == std::string::npos ? call.substr(0, call.find('(')) : call.substr(0, bracket) + "[]"));
  }
  for (const Definition& d : function_definitions(code)) {
    if (!named_with(d.name, kArgumentWords)) continue;
    const bool takes_json = std::any_of(d.params.begin(), d.params.end(), [](std::string_view p) {
      return p.find("Json") != std::string_view::npos || p.find("json") != std::string_view::npos;
    });
    const std::string body(d.body);
    const bool shared = body.find("Arguments(") != std::string::npos;
    if (takes_json && !shared && std::regex_search(body, member_lookup)) found.emplace_back(d.at, definition_at(code, d));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [at, what] : found) out.push_back(std::move(what));
  return out;
}

// The layers of one module: its folders ("." for its root, "webtest/runner" below it) in layering
// order, one folder a layer.
using Layers = std::vector<std::string>;

// The layer lists of `cmake`, `set(QB_LAYERS_<module> ...)`, by module.
std::map<std::string, Layers> layers_in(const std::string& cmake) {
  static const std::regex list(R"(set\(QB_LAYERS_(\w+)([^)]*)\))");
  std::map<std::string, Layers> out;
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), list), end; it != end; ++it) {
    std::istringstream words((*it)[2].str());
    Layers layers;
    for (std::string w; words >> w;) layers.push_back(std::move(w));
    out[(*it)[1].str()] = std::move(layers);
  }
  return out;
}

// A source file of src/ as a path ("src/core/x.cpp") and its text.
struct Source {
  std::string path;
  std::string text;
};

// "file:line: what" for each include of `sources` that breaks the layering inside a module: a
// folder including one of its module's folders listed after it, a folder missing from its
// module's list, a module without a list, a path climbing out of a folder ("../x") and a
// module's header reached with angle brackets (<core/x.hpp>), which the checks of quoted
// includes would not see. Includes of a plain file name ("lazy_bind.h") are the folder's own.
// A list entry that ties folders into one layer ("agents+runtime") is a break too: folders that
// include each other are one concept split in two, or two with a shared piece to move down.
std::vector<std::string> layer_breaks(const std::map<std::string, Layers>& layers, const std::vector<std::string>& modules,
                                      const std::vector<Source>& sources) {
  std::vector<std::string> found;
  for (const auto& [module, list] : layers)
    for (const std::string& folder : list)
      if (folder.find('+') != std::string::npos)
        found.push_back("QB_LAYERS_" + module + ": " + folder + " ties folders into one layer; each folder is a layer of its own");
  auto rank_in = [&](const std::string& module, const std::string& folder) -> std::optional<size_t> {
    auto it = layers.find(module);
    if (it == layers.end()) return std::nullopt;
    auto at = std::find(it->second.begin(), it->second.end(), folder);
    if (at == it->second.end()) return std::nullopt;
    return static_cast<size_t>(at - it->second.begin());
  };
  auto folder_of = [](std::string_view below_module) {
    const size_t slash = below_module.rfind('/');
    return slash == std::string_view::npos ? std::string(".") : std::string(below_module.substr(0, slash));
  };
  for (const Source& source : sources) {
    const std::string module = module_of(source.path);
    if (module.empty()) continue;  // src/main.cpp
    const std::string own_folder = folder_of(std::string_view(source.path).substr(5 + module.size()));
    const auto own = rank_in(module, own_folder);
    if (!layers.count(module)) {
      found.push_back(source.path + ": module " + module + " has no layer list");
      continue;
    }
    if (!own) {
      found.push_back(source.path + ": folder " + own_folder + " is not in the layer list of " + module);
      continue;
    }
    std::istringstream lines(source.text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      ++n;
      const std::string target = included(line);
      if (target.size() < 3) continue;
      const std::string at = source.path + ":" + std::to_string(n) + ": ";
      const std::string path = target.substr(1, target.size() - 2);
      const std::string first = path.substr(0, path.find('/'));
      if (path.find("..") != std::string::npos || path.rfind("./", 0) == 0) {
        found.push_back(at + "includes " + target + ", a path relative to the file; name it from src/");
        continue;
      }
      const bool is_module = std::find(modules.begin(), modules.end(), first) != modules.end();
      if (target[0] == '<') {
        if (is_module && path.find('/') != std::string::npos)
          found.push_back(at + "includes " + target + " in angle brackets; a module's header is included in quotes");
        continue;
      }
      if (first != module || path.find('/') == std::string::npos) continue;
      const std::string folder = folder_of(std::string_view(path).substr(module.size() + 1));
      const auto used = rank_in(module, folder);
      if (!used)
        found.push_back(at + "includes " + target + " of " + module + "/" + folder + ", a folder not in the layer list");
      else if (*used > *own)
        found.push_back(at + own_folder + " includes " + target + " of " + folder + ", listed after it in " + module);
    }
  }
  return found;
}

TEST(Layout, ModuleOrderIsReadFromTheBuild) {
  EXPECT_EQ(module_order(), (std::vector<std::string>{"platform", "crdt", "p2p", "core", "session", "memory", "sync",
                                                      "library", "team", "remote", "browser_link", "cli", "desktop"}));
}

TEST(Layout, ModulesIncludeOnlyModulesBeforeThem) {
  const std::vector<std::string> order = module_order();
  ASSERT_FALSE(order.empty());
  auto rank = [&](const std::string& module) -> std::optional<size_t> {
    auto it = std::find(order.begin(), order.end(), module);
    if (it == order.end()) return std::nullopt;
    return static_cast<size_t>(it - order.begin());
  };
  for (const std::string& path : source_files()) {
    const std::string module = module_of(path);
    const auto own = rank(module);
    if (!own) continue;  // src/main.cpp sits above every module
    std::istringstream lines(testing::read_file(testing::source_dir() / path));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      ++n;
      const std::string target = included(line);
      if (target.empty() || target[0] != '"') continue;
      const std::string used_module = target.substr(1, target.find('/') == std::string::npos ? 0 : target.find('/') - 1);
      const auto used = rank(used_module);
      if (used && *used > *own)
        ADD_FAILURE() << path << ":" << n << ": " << module << " includes " << target << " of " << used_module
                      << ", a module listed after it";
    }
  }
}

TEST(Layout, FoldersIncludeOnlyFoldersBeforeThem) {
  const std::map<std::string, Layers> layers = layers_in(testing::read_file(testing::source_dir() / "CMakeLists.txt"));
  const std::vector<std::string> modules = module_order();
  ASSERT_EQ(layers.size(), modules.size());
  std::vector<Source> sources;
  for (const std::string& path : source_files()) sources.push_back({path, testing::read_file(testing::source_dir() / path)});
  for (const std::string& found : layer_breaks(layers, modules, sources)) ADD_FAILURE() << found;
}

TEST(Layout, LayerBreaksAreFound) {
  const std::map<std::string, Layers> layers = {
      {"core", {".", "store", "webtest", "webtest/runner"}},
      {"cli", {".", "commands", "mcp"}},
  };
  const std::vector<std::string> modules = {"platform", "core", "cli"};
  struct Case {
    Source source;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      // Downward and sideways within a layer, other modules, plain names and system headers pass.
      {{"src/core/webtest/a.cpp", "#include \"core/store/s.hpp\"\n#include \"core/webtest/b.hpp\"\n#include \"core/c.hpp\"\n"}, {}},
      {{"src/core/webtest/runner/r.cpp", "#include \"core/webtest/w.hpp\"\n#include \"platform/error.hpp\"\n"}, {}},
      {{"src/cli/commands/x.cpp", "#include \"cli/command.hpp\"\n#include \"lazy_bind.h\"\n#include <sqlite3.h>\n"}, {}},
      {{"src/main.cpp", "#include \"cli/mcp/m.hpp\"\n"}, {}},
      // A planted cycle: the lower folder including the higher one.
      {{"src/core/store/s.cpp", "#include \"core/store/t.hpp\"\n  #  include \"core/webtest/w.hpp\"\n"},
       {"src/core/store/s.cpp:2: store includes \"core/webtest/w.hpp\" of webtest, listed after it in core"}},
      {{"src/core/webtest/w.cpp", "#include \"core/webtest/runner/r.hpp\"\n"},
       {"src/core/webtest/w.cpp:1: webtest includes \"core/webtest/runner/r.hpp\" of webtest/runner, listed after it in core"}},
      {{"src/core/c.cpp", "\n#include \"core/store/s.hpp\"\n"},
       {"src/core/c.cpp:2: . includes \"core/store/s.hpp\" of store, listed after it in core"}},
      {{"src/cli/commands/x.cpp", "#include \"cli/mcp/m.hpp\"\n"},
       {"src/cli/commands/x.cpp:1: commands includes \"cli/mcp/m.hpp\" of mcp, listed after it in cli"}},
      {{"src/cli/command.cpp", "#include \"cli/commands/x.hpp\"\n#include <nlohmann/json.hpp>\n"},
       {"src/cli/command.cpp:1: . includes \"cli/commands/x.hpp\" of commands, listed after it in cli"}},
      // Paths relative to the file, and a module's header in angle brackets.
      {{"src/core/store/s.cpp", "#include \"../webtest/w.hpp\"\n#include \"./t.hpp\"\n#include \"core/store/../webtest/w.hpp\"\n"},
       {"src/core/store/s.cpp:1: includes \"../webtest/w.hpp\", a path relative to the file; name it from src/",
        "src/core/store/s.cpp:2: includes \"./t.hpp\", a path relative to the file; name it from src/",
        "src/core/store/s.cpp:3: includes \"core/store/../webtest/w.hpp\", a path relative to the file; name it from src/"}},
      {{"src/core/store/s.cpp", "#include <core/webtest/w.hpp>\n#include <platform/error.hpp>\n"},
       {"src/core/store/s.cpp:1: includes <core/webtest/w.hpp> in angle brackets; a module's header is included in quotes",
        "src/core/store/s.cpp:2: includes <platform/error.hpp> in angle brackets; a module's header is included in quotes"}},
      // Folders and modules without a place.
      {{"src/core/extra/e.cpp", "#include \"core/c.hpp\"\n"},
       {"src/core/extra/e.cpp: folder extra is not in the layer list of core"}},
      {{"src/core/store/s.cpp", "#include \"core/extra/e.hpp\"\n"},
       {"src/core/store/s.cpp:1: includes \"core/extra/e.hpp\" of core/extra, a folder not in the layer list"}},
      {{"src/platform/p.cpp", "#include \"platform/x.hpp\"\n"}, {"src/platform/p.cpp: module platform has no layer list"}},
      // Comments and texts are no includes.
      {{"src/core/store/s.cpp", "// #include \"core/webtest/w.hpp\"\nauto s = \"#include \\\"core/webtest/w.hpp\\\"\";\n"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(layer_breaks(layers, modules, {c.source}), c.found) << c.source.text;
  // Folders tied into one layer are refused, whatever their files include.
  const std::map<std::string, Layers> tied = layers_in("set(QB_LAYERS_core . embed\n    webtest+api)\nset(QB_LAYERS_crdt .)");
  EXPECT_EQ(tied, (std::map<std::string, Layers>{{"core", {".", "embed", "webtest+api"}}, {"crdt", {"."}}}));
  EXPECT_EQ(layer_breaks(tied, {"crdt", "core"}, {}),
            (std::vector<std::string>{"QB_LAYERS_core: webtest+api ties folders into one layer; each folder is a layer of its own"}));
}

TEST(Layout, SqlStaysWithTheOwnerOfItsDatabase) {
  for (const std::string& path : source_files()) {
    if (owns_sql(path)) continue;
    for (const auto& use : sql_uses(path)) ADD_FAILURE() << use << " outside the database owners";
  }
}

// No thread is detached: each runs on a pool of the async base or belongs to a group that joins
// it (platform/async/thread_group.hpp), the process's own group for those nobody waits for.
TEST(Layout, NoThreadIsDetached) {
  const std::regex detach(R"((\.|->)\s*detach\s*\(\s*\)|\bpthread_detach\s*\()");
  for (const std::string& path : source_files()) {
    std::istringstream lines(testing::read_file(testing::source_dir() / path));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      ++n;
      if (std::regex_search(line, detach)) ADD_FAILURE() << path << ":" << n << ": a detached thread: " << line;
    }
  }
}

// Only these make threads of their own (std::thread, std::jthread, pthread_create) or hand them to
// the process's group that nobody waits for (ThreadGroup::background()): the async base, and the
// owners named here with what they start and who joins it. The rest of the program runs its
// threads on the async pools or on a ThreadGroup that it owns and that joins them. A path ending
// in '/' names a folder, otherwise a file stem.
struct ThreadOwner {
  std::string_view path;
  std::string_view owns;
};
constexpr ThreadOwner kThreadOwners[] = {
    {"src/platform/async/", "the pools, the thread groups and the process's group"},
    {"src/desktop/app/app", "the builder of the shell's context (8 MiB of stack), joined at once"},
    {"src/library/read_out", "the committer, joined by the reader that started it"},
    {"src/session/live/login_shell", "the search-path probes, joined before the answer"},
    {"src/session/agents/history", "the readers of the history files, joined before the answer"},
    {"src/cli/commands/test_progress", "the progress clock, joined by the progress line"},
    {"src/core/webtest/microbrowser", "the recording's task (std::jthread), joined when it stops"},
    {"src/core/webtest/link_recording", "the recording's task (std::jthread), joined when it stops"},
    {"src/memory/learnlog/event_store", "the writers of a bulk import, joined before it returns"},
    {"src/memory/llm/claude_cli", "the writer of the model's input, joined before the answer"},
    {"src/platform/fs/files", "the flushers of a batch's files, joined before the flush returns"},
    {"src/platform/sqlite/write_queue", "the blocking wait for a writer's turn, cancelled past the "
                                        "limit and joined before the turn is given"},
    // The process's group, for threads that may never end and are one per process or bounded.
    {"src/browser_link/tunnel_host", "the reader of standard input (background): one per process, "
                                     "blocked until the browser closes the pipe"},
    {"src/platform/crypto/openssl_choice", "the library's loader (background): once per process"},
    {"src/core/webtest/driver", "the reader of chromedriver's output (background): one per driver, "
                                "ending when the driver's output closes"},
    {"src/core/webtest/browser_launch", "the watcher of termination signals (background): one per "
                                        "process, which ends the process once a signal comes"},
    {"src/memory/recall/graph_facts", "the graph queries (background): a bounded number, the late "
                                      "answers dropped"},
};

bool owns_threads(const std::string& path) {
  for (const ThreadOwner& owner : kThreadOwners) {
    if (owner.path.back() == '/' ? std::string_view(path).starts_with(owner.path)
                                 : fs::path(path).replace_extension().generic_string() == owner.path)
      return true;
  }
  return false;
}

// The lines of `code` (comments and literals left out) that make a thread or use the process's
// group, as "line: code". The thread type's own members (std::thread::id, ::hardware_concurrency)
// make none.
std::vector<std::string> thread_makers(std::string_view source) {
  static const std::regex maker(
      R"(\bstd\s*::\s*j?thread\b(?!\s*::)|\bpthread_create\b|\bbackground\s*\(\s*\))");
  std::istringstream lines(scan_source(source).code);
  std::vector<std::string> found;
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    if (std::regex_search(line, maker)) found.push_back(std::to_string(n) + ": " + line);
  }
  return found;
}

TEST(Layout, ThreadsAreMadeOnlyByTheirNamedOwners) {
  for (const std::string& path : source_files()) {
    if (owns_threads(path)) continue;
    for (const std::string& use : thread_makers(testing::read_file(testing::source_dir() / path)))
      ADD_FAILURE() << path << ":" << use << ": a thread outside the named owners";
  }
}

TEST(Layout, ThreadMakersAreFound) {
  struct Case {
    std::string_view code;
    bool found;
  };
  const Case cases[] = {
      {"std::thread t(work);", true},
      {"std::vector<std::thread> workers;", true},
      {"std :: thread t;", true},
      {"using std::thread;", true},
      {"std::jthread task([] {});", true},
      {"pthread_create(&t, &attr, run, &job);", true},
      {"async::ThreadGroup::background().spawn(work);", true},
      {"auto& group = ThreadGroup::background ( );", true},
      {"const std::thread::id self = std::this_thread::get_id();", false},
      {"unsigned n = std::thread::hardware_concurrency();", false},
      {"async::ThreadGroup threads;\nthreads.spawn(work);", false},
      {"// std::thread t(work);", false},
      {"/* pthread_create */ int x;", false},
      {"fail(\"background() is gone, std::thread too\");", false},
      {"void background_work();", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!thread_makers(c.code).empty(), c.found) << c.code;
  // The line it is on.
  EXPECT_EQ(thread_makers("int a;\n// std::thread\nstd::thread t;\n"), std::vector<std::string>{"3: std::thread t;"});
  // Every owner names a file or folder there is.
  for (const ThreadOwner& owner : kThreadOwners) {
    const fs::path at = testing::source_dir() / owner.path;
    EXPECT_TRUE(owner.path.back() == '/' ? fs::is_directory(at)
                                         : fs::exists(fs::path(at) += ".cpp") || fs::exists(fs::path(at) += ".hpp"))
        << owner.path << " (" << owner.owns << ")";
  }
}

TEST(Layout, SqlTextIsToldFromOtherText) {
  struct Case {
    std::string_view text;
    bool sql;
  };
  const Case cases[] = {
      {"SELECT id FROM goals WHERE id = ?1", true},
      {"\nCREATE TABLE IF NOT EXISTS x (a)", true},
      {"  -- the goals\nCREATE INDEX i ON goals(id)", true},
      {"INSERT OR IGNORE INTO projects (name) VALUES (?1)", true},
      {"UPDATE tasks SET status = ?1", true},
      {"DELETE FROM patterns WHERE id = ?1", true},
      {"PRAGMA user_version", true},
      {"BEGIN IMMEDIATE", true},
      {"COMMIT", true},
      {"RELEASE sp1", true},
      {"WITH RECURSIVE up(id) AS (SELECT 1)", true},
      {"Select a goal first", false},
      {"BEGIN PGP SIGNED MESSAGE", false},
      {"DELETE the file?", false},
      {"UPDATE available", false},
      {"{} WHERE id = ?1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_sql(c.text), c.sql) << c.text;

  const auto lits = string_literals("// \"SELECT 1 FROM x\"\nint a = 1'000; /* \"x\" */ char q = '\"';\n"
                                    "auto s = R\"sql(\nSELECT a FROM b)sql\"; auto t = u8\"two\";\n");
  ASSERT_EQ(lits.size(), 2u);
  EXPECT_EQ(lits[0].text, "\nSELECT a FROM b");
  EXPECT_EQ(lits[0].line, 3);
  EXPECT_EQ(lits[1].text, "two");
}


TEST(Layout, JsonIsReadOnlyByTheStrictReader) {
  std::vector<std::string> paths, codes;
  for (const std::string& path : source_files()) {
    paths.push_back(path);
    codes.push_back(scan_source(testing::read_file(testing::source_dir() / path)).code);
  }
  const std::set<std::string> names = json_type_names(codes);
  for (size_t k = 0; k < paths.size(); ++k) {
    if (paths[k].rfind(kJsonReaderHome, 0) == 0) continue;
    for (const auto& use : json_library_reads(paths[k], codes[k], names))
      ADD_FAILURE() << use << ": JSON text is read with the strict reader (" << kJsonReaderHome << ")";
  }
}

TEST(Layout, JsonLibraryReadsAreFound) {
  struct Case {
    std::string_view code;
    std::vector<std::string> uses;
  };
  const Case cases[] = {
      {"auto v = nlohmann::json::parse(text);", {"x.cpp:1: json::parse"}},
      {"Json v =\n  Json::parse(t, nullptr, false);", {"x.cpp:2: Json::parse"}},
      {"bool ok = OrderedJson :: accept(s);", {"x.cpp:1: OrderedJson::accept"}},
      {"using J = nlohmann::ordered_json;\nusing K = J;\nK::parse(s);", {"x.cpp:3: K::parse"}},
      {"auto v = json::from_cbor(bytes);", {"x.cpp:1: json::from_cbor"}},
      {"auto v = R\"({\"a\":\n1})\"_json;", {"x.cpp:2: \"\"_json"}},
      {"auto cb = [](int, json::parse_event_t e, json&) { return true; };", {"x.cpp:1: parse_event_t"}},
      {"auto v = Json::sax_parse(text, &handler);", {"x.cpp:1: Json::sax_parse"}},
      {"Json v = parse_json_strict(text);", {}},
      {"JsonDocument doc = JsonDocument::parse(text); auto t = toml::parse(s);", {}},
      {"// Json::parse(text) in a comment\n/* Json::parse(x) */ auto s = \"Json::parse(x)\";", {}},
      {"using Clock = std::chrono::steady_clock; Clock::parse(x);", {}},
      // Template arguments, a typedef and the stream reader.
      {"auto v = nlohmann::basic_json<>::parse(text);", {"x.cpp:1: basic_json::parse"}},
      {"auto v = basic_json<std::map, std::vector>::accept(text);", {"x.cpp:1: basic_json::accept"}},
      {"typedef nlohmann::json Doc;\nDoc v = Doc::parse(text);", {"x.cpp:2: Doc::parse"}},
      {"Json v;\nstd::istringstream in(text);\nin >> v;", {"x.cpp:3: >> v"}},
      {"nlohmann::ordered_json doc; file >> doc;", {"x.cpp:1: >> doc"}},
      {"auto v = nlohmann::operator>>(in, j);", {"x.cpp:1: operator>>"}},
      {"Json out; std::vector<std::pair<int, int>> out2; std::map<int, std::vector<int>> out;", {}},
      {"uint32_t bits = 0; Json j; bits = bits >> 4;", {}},
  };
  for (const Case& c : cases) {
    const std::string code = scan_source(c.code).code;
    EXPECT_EQ(json_library_reads("x.cpp", code, json_type_names({code})), c.uses) << c.code;
  }
}

TEST(Layout, EmptyCatchBlocksSayWhy) {
  for (const std::string& path : source_files()) {
    for (const auto& at : silent_catches(path, testing::read_file(testing::source_dir() / path)))
      ADD_FAILURE() << at << ": an empty catch block says in a comment why the error is dropped, or lets it surface";
  }
}

TEST(Layout, SilentCatchesAreFound) {
  struct Case {
    std::string_view code;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"try { f(); } catch (...) {}", {"x.cpp:1"}},
      {"try {\n  f();\n} catch (const Error& e) {\n}\n// a comment further down\n", {"x.cpp:3"}},
      {"// a comment before\ntry { f(); } catch (const std::exception&) {}", {"x.cpp:2"}},
      {"try { f(); } catch (const Error&) {\n  // the file is optional\n}", {}},
      {"try { f(); } catch (const Error&) { /* a peer gone */ }", {}},
      {"try { f(); } catch (...) {}  // best effort", {}},
      {"try { f(); } catch (const std::exception&) {\n  return false;\n}", {}},
      {"try { f(); } catch (std::pair<int, int>&) { throw; }", {}},
      {"auto s = \"try { x } catch (e) {}\";", {}},
      // Empty statements are nothing, and a comment must give a reason.
      {"try { f(); } catch (...) { ; }", {"x.cpp:1"}},
      {"try { f(); } catch (...) {\n  ;;\n}", {"x.cpp:1"}},
      {"try { f(); } catch (...) { // \n}", {"x.cpp:1"}},
      {"try { f(); } catch (...) { /* ... */ }", {"x.cpp:1"}},
      {"try { f(); } catch (...) { // ok\n}", {"x.cpp:1"}},
      {"try { f(); } catch (...) { ; }  // the file is optional", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(silent_catches("x.cpp", c.code), c.found) << c.code;
}

TEST(Layout, PathInsideIsCheckedInOnePlace) {
  for (const std::string& path : source_files()) {
    if (path == kPathInsideFile) continue;
    const std::string code = scan_source(testing::read_file(testing::source_dir() / path)).code;
    for (const std::string& check : own_path_inside_checks(code))
      ADD_FAILURE() << path << ":" << check
                    << " checks whether a path lies inside a folder on its own; use platform/fs/path_inside.hpp";
    for (const std::string& test : own_path_prefix_tests(code))
      ADD_FAILURE() << path << ":" << test
                    << ": only platform/fs/path_inside.cpp places one path in another; use platform/fs/path_inside.hpp";
  }
}

TEST(Layout, OwnPathInsideChecksAreFound) {
  struct Case {
    std::string_view code;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"bool inside(const fs::path& folder, const fs::path& file) {\n  return true;\n}", {"1: inside"}},
      {"\nstd::optional<fs::path> path_under(const std::filesystem::path& p,\n    const fs::path& f) const {}",
       {"2: path_under"}},
      {"bool under(const std::string& path, const std::string& base, std::string_view& rest) { }", {"1: under"}},
      {"std::optional<std::string> relative_path(const fs::path& root, const fs::path& file) { for (;;) {} }",
       {"1: relative_path"}},
      // Asking the shared check, declaring, or naming no two paths is no check of its own.
      {"bool at_or_below(const fs::path& a, const fs::path& b) { return path_inside(a, b); }", {}},
      {"bool inside(const fs::path& folder, const fs::path& file);", {}},
      {"bool inside(const Rect& r, Point p) { return true; }", {}},
      {"bool path_contains(const std::string& value, const fs::path& folder) { return true; }", {}},
      {"void copy_tree(const fs::path& source, const fs::path& destination) {}", {}},
      {"if (inside(a, b)) { x(); }", {}},
      // What comes before a definition does not hide it.
      {"if (covers(a->path, b < c)) {}\nbool covers(const fs::path& a, const fs::path& b) {}", {"2: covers"}},
  };
  for (const Case& c : cases) EXPECT_EQ(own_path_inside_checks(c.code), c.found) << c.code;
  // Prefix tests between paths, in any function.
  const Case prefix_cases[] = {
      {"if (file.string().starts_with(root.string())) {}", {"1: starts_with"}},
      {"bool ok = p->starts_with(folder);", {"1: starts_with"}},
      {"\nif (text.rfind(base_dir, 0) == 0) {}", {"2: rfind"}},
      {"if (a.compare(0, home.size(), home) == 0) {}", {"1: compare"}},
      {"auto rel = fs::relative(entry.path(), skill_dir);", {"1: relative"}},
      {"auto rel = std::filesystem::proximate(p, base);", {"1: proximate"}},
      {"auto rel = p.lexically_relative(root);", {"1: lexically_relative"}},
      // Prefixes that are no paths, a search from elsewhere, and names of our own pass.
      {"if (path.starts_with(\"/\")) {} if (w.starts_with(\"--git-dir=\")) {}", {}},
      {"if (url.starts_with(kPrefix)) {} if (name.rfind(path_sep) != npos) {}", {}},
      {"if (s.compare(1, n, root) == 0) {} size_t k = text.rfind(folder, 3);", {}},
      {"auto r = relative_to(a, b); bool c = is_relative(p);", {}},
  };
  for (const Case& c : prefix_cases) EXPECT_EQ(own_path_prefix_tests(scan_source(c.code).code), c.found) << c.code;
  // Comments and texts are blanked before looking.
  EXPECT_EQ(own_path_inside_checks(scan_source("// bool inside(const fs::path& a, const fs::path& b) {}\n"
                                               "auto s = \"bool under(fs::path a, fs::path b) {}\";\n")
                                       .code),
            std::vector<std::string>{});
}

TEST(Layout, ArgumentsAreReadInOnePlace) {
  for (const std::string& path : source_files()) {
    if (std::find(kArgumentReaderFiles.begin(), kArgumentReaderFiles.end(), path) != kArgumentReaderFiles.end()) continue;
    const std::string code = scan_source(testing::read_file(testing::source_dir() / path)).code;
    for (const std::string& read : own_argument_reads(code))
      ADD_FAILURE() << path << ":" << read << " reads a command argument on its own; use platform/json/arguments.hpp";
  }
}

TEST(Layout, OwnArgumentReadsAreFound) {
  struct Case {
    std::string_view code;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"auto it = args.find(\"limit\");", {"1: args.find"}},
      {"if (args -> contains(\"text\")) {}", {"1: args->contains"}},
      {"\nbool on = arguments[\"on\"].get<bool>();", {"2: arguments[]"}},
      {"std::string text_arg(const Json& request, const char* key) {\n  auto it = request.find(key);\n}",
       {"1: text_arg"}},
      {"const Json* arg(const nlohmann::json& a, std::string_view k) { return &a[\"x\"]; }", {"1: arg"}},
      // Reading through the shared reader, building arguments, or other names is no reader of its own.
      {"std::string text_arg(const Json& a, const char* key) { return Arguments(a, kRules).text(key); }", {}},
      {"args[\"id\"] = id; Json out; out[\"x\"] = args;", {}},
      {"if (args[0] == \"qb\") {} auto k = argv.find(x);", {}},
      {"std::string arg_text(const std::string& s) { return s.substr(s.find('=')); }", {}},
      {"Json pair_arg(const Json& j);", {}},
      {"std::string text_member(const Json& reply, const char* key) { return reply.find(key)->dump(); }", {}},
      // The other lookups, and params.
      {"const Json& v = args.value(\"limit\", Json());", {"1: args.value"}},
      {"auto n = arguments.at(\"n\");\nif (args.count(\"k\")) {}", {"1: arguments.at", "2: args.count"}},
      {"if (auto it = params.find(\"name\"); it != params.end()) {}", {"1: params.find"}},
      {"auto t = params[\"text\"];", {"1: params[]"}},
      {"std::string limit_arg(const Json& j) { return j.value(\"limit\", \"\"); }", {"1: limit_arg"}},
      // Lookups on the shared reader itself pass.
      {"const Arguments args(request, kRules); const Json& v = args.value(\"settings\");", {}},
      {"Json f(const Arguments& params) { return *params.find(\"x\"); }", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(own_argument_reads(scan_source(c.code).code), c.found) << c.code;
  // Comments and texts are blanked before looking.
  EXPECT_EQ(own_argument_reads(scan_source("// args.find(\"x\")\nauto s = \"args.contains(k)\";\n").code),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace qb
