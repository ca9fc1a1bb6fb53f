// The rules of src/ that say which files alone may do a thing, checked on the sources: <sqlite3.h>
// and SQL text (as SQLite's parser reads it) stay with the owner of each database, only the strict
// reader calls the JSON library's readers and only the JSON folder its writer, only platform/fs
// places one path in another, only the shared reader looks command arguments up, and no catch
// block drops an error without saying why. Each rule has a table of the forms it must find beside
// it. The layering, the threads and the unity batches are judged on what the build did
// (layers_test.cpp, threads_test.cpp, unity_batches_test.cpp). It sits in the first module's
// suite so that every test run checks the whole tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "platform/cpp_reader.hpp"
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

// Whether SQLite's own parser takes a text for a statement, or for the start of one, whatever
// its case: prepared against an empty database it passes, or fails only for want of the tables,
// columns or functions it names, or for its end when three words or more came before it (a
// statement the code completes; "update package" or "drop table" are words for people). fmt's
// replacement fields stand for the names and values they are given, and SQL's comments are no
// words. A text of one word ("commit", "end") reads as an ordinary word, so only its
// upper-case form counts.
bool looks_like_sql(std::string_view text) {
  std::string statement;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t close = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
    if (close != std::string_view::npos && text.substr(i + 1, close - i - 1).find_first_of("{ \n\"") == std::string_view::npos) {
      statement += "x";
      i = close;
    } else {
      statement += text[i];
    }
  }
  std::string uncommented;
  for (size_t i = 0; i < statement.size(); ++i) {
    if (statement.compare(i, 2, "--") == 0) i = std::min(statement.find('\n', i), statement.size());
    else uncommented += statement[i];
  }
  const testing::cpp::Tokens tokens = testing::cpp::tokenize(uncommented);
  const auto words = std::count_if(tokens.tokens.begin(), tokens.tokens.end(),
                                   [](const testing::cpp::Token& t) { return t.kind == testing::cpp::Token::word; });
  if (words == 0) return false;
  if (words == 1 && std::any_of(statement.begin(), statement.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); }))
    return false;
  thread_local std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(nullptr, sqlite3_close);
  if (!db) {
    sqlite3* opened = nullptr;
    sqlite3_open(":memory:", &opened);
    db.reset(opened);
  }
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), statement.c_str(), static_cast<int>(statement.size()), &prepared, nullptr);
  sqlite3_finalize(prepared);
  if (rc == SQLITE_OK) return prepared != nullptr;
  const std::string_view why = sqlite3_errmsg(db.get());
  return why.starts_with("no such ") || why.starts_with("unknown database") || (why == "incomplete input" && words >= 3);
}

bool owns_sql(const std::string& path) {
  for (const auto& owner : kSqlOwners) {
    if (owner.back() == '/' ? path.rfind(owner, 0) == 0
                            : fs::path(path).replace_extension().generic_string() == owner)
      return true;
  }
  return false;
}

// "file:line: what" for every use of SQL or <sqlite3.h> in `path` (a file outside the owners):
// its string literals as the compiler joins them (splices, adjacent pieces, raw ones), judged
// by SQLite's parser.
std::vector<std::string> sql_uses(const std::string& path, const std::string& code) {
  std::vector<std::string> uses;
  const testing::cpp::Tokens tokens = testing::cpp::tokenize(code, path);
  for (const auto& d : tokens.directives) {
    std::string text;
    for (char c : d.text)
      if (!std::isspace(static_cast<unsigned char>(c))) text += c;
    if (text == "include<sqlite3.h>" || text == "include\"sqlite3.h\"")
      uses.push_back(path + ":" + std::to_string(d.line) + ": includes <sqlite3.h>");
  }
  for (const testing::cpp::Token& t : tokens.tokens) {
    if (t.kind != testing::cpp::Token::literal || !looks_like_sql(t.text)) continue;
    const size_t start = t.text.find_first_not_of(" \t\r\n");
    std::string head = t.text.substr(start == std::string::npos ? 0 : start, 40);
    std::replace(head.begin(), head.end(), '\n', ' ');
    uses.push_back(path + ":" + std::to_string(t.line) + ": SQL text \"" + head + "\"");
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

// Only the JSON folder writes values as text with the library's own writer (which throws on a
// text that is not UTF-8): elsewhere values are written by dump_json (platform/json/dump.hpp).
// "line: dump" for each call of a member named dump in scanned `code`.
std::vector<std::string> json_library_writes(std::string_view code) {
  static const std::regex call(R"((\.|->)\s*dump\s*\()");
  const std::string text(code);
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    const auto at = it->position();
    found.push_back(std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n')) + ": dump");
  }
  return found;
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

TEST(Layout, SqlStaysWithTheOwnerOfItsDatabase) {
  for (const std::string& path : source_files()) {
    if (owns_sql(path)) continue;
    for (const auto& use : sql_uses(path, testing::read_file(testing::source_dir() / path)))
      ADD_FAILURE() << use << " outside the database owners";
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
      // Whatever the case, and pieces the code completes or fills in.
      {"select id from goals where id = ?1", true},
      {"Insert Into projects (name) values (?1)", true},
      {"delete from patterns where id in (", true},
      {"SELECT {} FROM {} WHERE id = ?1", true},
      {"update tasks set status = {status}", true},
      {"Select a goal first", false},
      {"BEGIN PGP SIGNED MESSAGE", false},
      {"DELETE the file?", false},
      {"UPDATE available", false},
      {"delete the file?", false},
      {"commit", false},
      {"select", false},
      {"{} WHERE id = ?1", false},
      {"{\"a\": 1}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_sql(c.text), c.sql) << c.text;
}

// The literals are read as the compiler joins them.
TEST(Layout, SqlTextIsFoundHoweverWritten) {
  struct Case {
    std::string_view code;
    std::vector<std::string> uses;
  };
  const Case cases[] = {
      {"auto q = \"select id from goals\";", {"x.cpp:1: SQL text \"select id from goals\""}},
      {"auto q = \"sel\" \"ect id \"\n  \"from goals\";", {"x.cpp:1: SQL text \"select id from goals\""}},
      {"auto q = \"select id \\\nfrom goals\";", {"x.cpp:1: SQL text \"select id from goals\""}},
      {"auto q = R\"sql(\ndelete from goals)sql\";", {"x.cpp:1: SQL text \"delete from goals\""}},
      {"auto q = u8\"UPDATE tasks SET x = 1\";", {"x.cpp:1: SQL text \"UPDATE tasks SET x = 1\""}},
      {"#inc\\\nlude <sqlite3.h>\n%:include \"sqlite3.h\"\n",
       {"x.cpp:1: includes <sqlite3.h>", "x.cpp:3: includes <sqlite3.h>"}},
      {"// \"select id from goals\"\n/* \"delete from x\" */ auto t = \"Select a goal first\";", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_uses("x.cpp", std::string(c.code)), c.uses) << c.code;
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

TEST(Layout, JsonIsWrittenByTheOneWriter) {
  for (const std::string& path : source_files()) {
    if (path.rfind(kJsonReaderHome, 0) == 0) continue;
    const std::string code = scan_source(testing::read_file(testing::source_dir() / path)).code;
    for (const std::string& write : json_library_writes(code))
      ADD_FAILURE() << path << ":" << write << ": JSON values are written with dump_json (platform/json/dump.hpp)";
  }
}

TEST(Layout, JsonLibraryWritesAreFound) {
  struct Case {
    std::string_view code;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"std::string s = value.dump();", {"1: dump"}},
      {"out(list.dump(2) + \"\\n\");\nauto t = reply -> dump (-1, ' ', false, J::error_handler_t::replace);",
       {"1: dump", "2: dump"}},
      {"std::string s = dump_json(value); auto d = core_dump(x); // v.dump()\nauto t = \"v.dump()\";", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(json_library_writes(scan_source(c.code).code), c.found) << c.code;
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
