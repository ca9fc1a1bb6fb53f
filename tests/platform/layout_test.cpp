// The layering rules of src/, checked on the source files themselves: a module includes only the
// modules before it in the module order (the QB_MODULES list of the top CMakeLists.txt),
// <sqlite3.h> and SQL text stay with the owner of each database, JSON text is read by the
// strict reader alone, whether a path lies inside a folder is asked of platform/fs alone, command
// arguments are read by platform/json alone, and no catch block drops an error without saying
// why. It sits in the first module's suite so that every test run checks the whole tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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
  std::vector<int> comment_lines;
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
      out.comment_lines.push_back(line);
      size_t end = code.find('\n', i);
      advance_to(end == std::string_view::npos ? code.size() : end, false);
    } else if (code.compare(i, 2, "/*") == 0) {
      out.comment_lines.push_back(line);
      size_t end = code.find("*/", i + 2);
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

// Where JSON text is read: the strict reader alone. Elsewhere the JSON library's value types are
// the writer side of the program, and its own readers (which keep the last of a repeated key and
// nest without a limit) are not called.
const std::string kJsonReaderHome = "src/platform/json/";

// The JSON library's value types in `codes` (scanned code): its own names, and each name made an
// alias of one (`using X = ...;` naming one of them, so an alias of an alias counts too).
std::set<std::string> json_type_names(const std::vector<std::string>& codes) {
  std::set<std::string> names = {"json", "Json", "OrderedJson", "ordered_json", "basic_json"};
  static const std::regex alias(R"(\busing\s+(\w+)\s*=([^;]*);)");
  static const std::regex word(R"(\w+)");
  for (bool grown = true; grown;) {
    grown = false;
    for (const std::string& code : codes) {
      for (std::sregex_iterator it(code.begin(), code.end(), alias), end; it != end; ++it) {
        const std::string target = (*it)[2];
        bool names_one = false;
        for (std::sregex_iterator w(target.begin(), target.end(), word); w != end && !names_one; ++w)
          names_one = names.count(w->str()) > 0;
        if (names_one && names.insert((*it)[1]).second) grown = true;
      }
    }
  }
  return names;
}

// "file:line: what" for each use of the JSON library's own readers in scanned `code`: a call of
// T::parse, accept, sax_parse or from_cbor (and its kin) on one of `json_names`, their event and
// callback types, and the _json literal.
std::vector<std::string> json_library_reads(const std::string& path, const std::string& code,
                                            const std::set<std::string>& json_names) {
  static const std::regex call(R"(\b(\w+)\s*::\s*(parse|accept|sax_parse|from_(cbor|msgpack|bson|ubjson|bjdata))\s*\()");
  static const std::regex other(R"(\b(parse_event_t|parser_callback_t|json_sax)\b|""\s*_json\b)");
  std::vector<std::string> uses;
  auto line_of = [&](std::ptrdiff_t at) { return 1 + std::count(code.begin(), code.begin() + at, '\n'); };
  for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) {
    if (json_names.count((*it)[1]))
      uses.push_back(path + ":" + std::to_string(line_of(it->position())) + ": " + (*it)[1].str() + "::" + (*it)[2].str());
  }
  for (std::sregex_iterator it(code.begin(), code.end(), other), end; it != end; ++it) {
    uses.push_back(path + ":" + std::to_string(line_of(it->position())) + ": " + it->str());
  }
  return uses;
}

// An error is dropped only with a word on why: a catch block with nothing in it holds a comment
// that gives the reason (best-effort clean-up, an optional file, a peer gone); otherwise the
// error surfaces.

// "file:line" for each catch block of `source` that is empty and holds no comment.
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
    const size_t close = code.find_first_not_of(" \t\r\n", open + 1);
    if (close == std::string::npos || code[close] != '}') continue;  // the block does something
    const int first = line_at(static_cast<size_t>(it->position())), last = line_at(close);
    const bool says_why = std::any_of(scanned.comment_lines.begin(), scanned.comment_lines.end(),
                                      [&](int line) { return line >= first && line <= last; });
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

// The one reader of command arguments. Everywhere else a command's arguments are called `args`
// (or `arguments`) and read through it.
constexpr std::string_view kArgumentReaderFile = "src/platform/json/arguments.cpp";
// Words of a function name that say it reads an argument.
constexpr std::array<std::string_view, 4> kArgumentWords = {"arg", "args", "argument", "arguments"};

// Where `code` (comments and texts blanked) reads an argument on its own: a member of `args` or
// `arguments` looked up by key ("line: args.find"), or a function named for reading an argument
// that takes JSON and looks a member up in it without the shared reader ("line: name").
std::vector<std::string> own_argument_reads(std::string_view code) {
  static const std::regex lookup(R"(\b(args|arguments)\s*(\.|->)\s*(find|contains)\s*\(|\b(args|arguments)\s*\[\s*""\s*\](?!\s*=[^=]))");
  static const std::regex member_lookup(R"((\.|->)\s*(find|contains)\s*\(|\[\s*""\s*\](?!\s*=[^=]))");
  const std::string text(code);
  std::vector<std::pair<size_t, std::string>> found;
  for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it) {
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
    {"src/desktop/app", "the builder of the shell's context (8 MiB of stack), joined at once"},
    {"src/library/read_out", "the committer, joined by the reader that started it"},
    {"src/session/runtime/login_shell", "the search-path probes, joined before the answer"},
    {"src/session/agents/history", "the readers of the history files, joined before the answer"},
    {"src/cli/commands/test_progress", "the progress clock, joined by the progress line"},
    {"src/core/webtest/microbrowser", "the recording's task (std::jthread), joined when it stops"},
    {"src/core/webtest/link_recording", "the recording's task (std::jthread), joined when it stops"},
    {"src/memory/learnlog/event_store", "the writers of a bulk import, joined before it returns"},
    {"src/memory/llm/claude_cli", "the writer of the model's input, joined before the answer"},
    // The process's group, for threads that may never end and are one per process or bounded.
    {"src/browser_link/tunnel_host", "the reader of standard input (background): one per process, "
                                     "blocked until the browser closes the pipe"},
    {"src/platform/crypto/openssl_choice", "the library's loader (background): once per process"},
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
    for (std::string_view call : {"lexically_relative", "lexically_proximate"})
      if (code.find(call) != std::string::npos)
        ADD_FAILURE() << path << " places a path in a folder with " << call << "; use platform/fs/path_inside.hpp";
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
  // Comments and texts are blanked before looking.
  EXPECT_EQ(own_path_inside_checks(scan_source("// bool inside(const fs::path& a, const fs::path& b) {}\n"
                                               "auto s = \"bool under(fs::path a, fs::path b) {}\";\n")
                                       .code),
            std::vector<std::string>{});
}

TEST(Layout, ArgumentsAreReadInOnePlace) {
  for (const std::string& path : source_files()) {
    if (path == kArgumentReaderFile) continue;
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
  };
  for (const Case& c : cases) EXPECT_EQ(own_argument_reads(scan_source(c.code).code), c.found) << c.code;
  // Comments and texts are blanked before looking.
  EXPECT_EQ(own_argument_reads(scan_source("// args.find(\"x\")\nauto s = \"args.contains(k)\";\n").code),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace qb
