// The layering rules of src/, checked on the source files themselves: a module includes only the
// modules before it in the module order (the QB_MODULES list of the top CMakeLists.txt), and
// <sqlite3.h> and SQL text stay with the owner of each database. It sits in the first module's
// suite so that every test run checks the whole tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <filesystem>
#include <optional>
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

// The string literals of C++ source `code` (ordinary and raw, with any encoding prefix), skipping
// comments and character literals.
std::vector<Literal> string_literals(std::string_view code) {
  std::vector<Literal> out;
  int line = 1;
  size_t i = 0;
  auto advance_to = [&](size_t end) {
    line += static_cast<int>(std::count(code.begin() + i, code.begin() + end, '\n'));
    i = end;
  };
  while (i < code.size()) {
    char c = code[i];
    if (code.compare(i, 2, "//") == 0) {
      size_t end = code.find('\n', i);
      advance_to(end == std::string_view::npos ? code.size() : end);
    } else if (code.compare(i, 2, "/*") == 0) {
      size_t end = code.find("*/", i + 2);
      advance_to(end == std::string_view::npos ? code.size() : end + 2);
    } else if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < code.size() && code[j] != c && code[j] != '\n') j += code[j] == '\\' ? 2 : 1;
      if (c == '"') out.push_back({std::string(code.substr(i + 1, j - i - 1)), line});
      advance_to(std::min(code.size(), j + 1));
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
        out.push_back({std::string(code.substr(open + 1, end - open - 1)), line});
        advance_to(std::min(code.size(), end + close.size()));
      } else {
        advance_to(j);  // an encoding prefix leaves the quote to the next round
      }
    } else {
      advance_to(i + 1);
    }
  }
  return out;
}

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

}  // namespace
}  // namespace qb
