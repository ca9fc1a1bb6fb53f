// The TOML writer: generated documents full of quotes, escapes, line breaks and odd keys read
// back as written (by toml++ and, for a sample, by Python's tomllib); ordinary documents come
// out exactly as toml++'s own formatter writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "platform/error.hpp"
#include "platform/toml/toml.hpp"
#include "testing/testing.hpp"
#include "testing/tomllib.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pieces that keys and strings are made of: the characters each TOML form treats specially.
const std::vector<std::string> kPieces = {
    "a", "Z", "0", "_", "-", " ", "+", ".", "=", "#", "[", "]", "{", "${x}", "key", "value",
    "'", "''", "'''", "\"", "\"\"", "\"\"\"", "\\", "\\n",
    "\n", "\t", "\r", "\r\n", "\x01", "\x1f", "\x7f", "\u0085", "\u2028",
    "\u00e9", "\u65e5\u672c", "\U0001F600",
};

// Random TOML documents. `exotic` adds what only TOML has (dates, times, inf and NaN), which a
// JSON comparison cannot carry.
class DocumentMaker {
 public:
  DocumentMaker(uint32_t seed, bool exotic) : random_(seed), exotic_(exotic) {}

  // Whether a drawn key or string may be used; another is drawn when not.
  std::function<bool(const std::string& text, bool key)> accept = [](const std::string&, bool) { return true; };

  toml::table document() { return table(0, false); }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string text(bool key) {
    for (;;) {
      std::string out;
      for (size_t i = below(6); i > 0; --i) out += kPieces[below(kPieces.size())];
      if (accept(out, key)) return out;
    }
  }

  toml::table table(int depth, bool is_inline) {
    toml::table out;
    for (size_t i = below(5); i > 0; --i) {
      std::string key = text(true);
      value(depth, [&](auto&& v) { out.insert_or_assign(key, std::move(v)); });
    }
    out.is_inline(is_inline);
    return out;
  }

  toml::array array(int depth) {
    toml::array out;
    for (size_t i = below(5); i > 0; --i) value(depth, [&](auto&& v) { out.push_back(std::move(v)); });
    return out;
  }

  // Hands a value of any kind to `put`; deeper levels hold fewer containers.
  template <typename Put>
  void value(int depth, Put&& put) {
    switch (below(depth < 3 ? 10 : 6)) {
      case 0:
      case 1: return put(text(false));
      case 2: {
        const int64_t ints[] = {0, 1, -1, 42, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                static_cast<int64_t>(random_())};
        toml::value<int64_t> integer(ints[below(std::size(ints))]);
        if (*integer > 0 && below(3) == 0) integer.flags(toml::value_flags::format_as_hexadecimal);
        return put(std::move(integer));
      }
      case 3: {
        const double floats[] = {0.0, -0.0, 0.1, 1.5, -2.25e-10, 1e300, 5e-324, 123456789.125,
                                 std::uniform_real_distribution<double>(-1e6, 1e6)(random_)};
        return put(floats[below(std::size(floats))]);
      }
      case 4: return put(below(2) == 0);
      case 5: return exotic_ ? exotic(put) : put(text(false));
      case 6: return put(table(depth + 1, below(3) == 0));
      case 7:
      case 8: return put(array(depth + 1));
      default: {
        toml::array tables;  // an array of tables: [[sections]]
        for (size_t i = 1 + below(3); i > 0; --i) tables.push_back(table(depth + 1, false));
        return put(std::move(tables));
      }
    }
  }

  template <typename Put>
  void exotic(Put&& put) {
    const toml::date day{1979, 5, 27};
    const toml::time at{7, 32, 0, static_cast<uint32_t>(below(2) * 999000000)};
    switch (below(6)) {
      case 0: return put(day);
      case 1: return put(at);
      case 2: return put(toml::date_time{day, at});
      case 3: return put(toml::date_time{day, at, toml::time_offset{-7, 0}});
      case 4: return put(std::numeric_limits<double>::quiet_NaN());
      default: return put(below(2) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    }
  }

  std::mt19937 random_;
  bool exotic_;
};

std::string toml_plus_plus_text(const toml::table& doc) {
  std::ostringstream out;
  out << toml::toml_formatter(doc);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// The document as toml++'s JSON text: a comparison that does not go through same_toml.
std::string json_text(const toml::table& doc) {
  std::ostringstream out;
  out << toml::json_formatter(doc);
  return out.str();
}

// The document as JSON, in the form tomllib's result takes (documents without exotic values).
json json_of(const toml::node& node) {
  if (auto* table = node.as_table()) {
    json out = json::object();
    for (auto&& [key, value] : *table) out[std::string(key.str())] = json_of(value);
    return out;
  }
  if (auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& item : *array) out.push_back(json_of(item));
    return out;
  }
  if (auto* text = node.as_string()) return text->get();
  if (auto* integer = node.as_integer()) return integer->get();
  if (auto* number = node.as_floating_point()) return number->get();
  return node.as_boolean()->get();
}

TEST(TomlText, EveryGeneratedDocumentReadsBackAsWritten) {
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    toml::table doc = DocumentMaker(seed, true).document();
    std::string text;
    ASSERT_NO_THROW(text = toml_text(doc)) << json_text(doc);
    toml::table again;
    ASSERT_NO_THROW(again = toml::parse(text)) << text;
    EXPECT_EQ(json_text(again), json_text(doc)) << text;
  }
}

TEST(TomlText, PythonReadsASampleAsWritten) {
  qb::testing::TempDir dir;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    toml::table doc = DocumentMaker(seed, false).document();
    fs::path path = dir / ("doc" + std::to_string(seed) + ".toml");
    qb::testing::write_file(path, toml_text(doc));
    EXPECT_EQ(qb::testing::tomllib_read(path), json_of(doc)) << qb::testing::read_file(path);
  }
}

// Keys and strings that toml++'s own formatter writes in a form that reads back as written.
bool ordinary(const std::string& text, bool key) {
  if (key) {
    for (unsigned char c : text) {
      if (c == '\'' || c == '\n' || c == '\t' || c == '+' || c >= 0x80) return false;
    }
    return true;
  }
  return text.find("'''") == std::string::npos && (text.empty() || text.front() != '\n');
}

// Whether toml++ measures every number in `node` soundly: it takes the logarithm of each, which
// is undefined for fractions, infinities, NaN and the lowest integer.
bool measurable(const toml::node& node) {
  if (auto* table = node.as_table())
    return std::all_of(table->begin(), table->end(), [](auto&& entry) { return measurable(entry.second); });
  if (auto* array = node.as_array())
    return std::all_of(array->begin(), array->end(), [](auto& item) { return measurable(item); });
  if (auto* integer = node.as_integer()) return integer->get() != std::numeric_limits<int64_t>::min();
  if (auto* number = node.as_floating_point()) {
    double magnitude = std::fabs(number->get());
    return magnitude == 0.0 || (magnitude >= 1.0 && std::isfinite(magnitude));
  }
  return true;
}

TEST(TomlText, OrdinaryDocumentsAreWrittenAsTomlPlusPlusWritesThem) {
  int compared = 0;
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    DocumentMaker maker(seed, true);
    maker.accept = ordinary;
    toml::table doc = maker.document();
    if (!measurable(doc)) continue;
    ++compared;
    std::string expected = toml_plus_plus_text(doc);
    ASSERT_EQ(json_text(toml::parse(expected)), json_text(doc)) << "not an ordinary document:\n" << expected;
    EXPECT_EQ(toml_text(doc), expected);
  }
  EXPECT_GT(compared, 500);
}

TEST(TomlText, KeysAndStringsTomlPlusPlusGetsWrong) {
  struct Case {
    std::string key;
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"it's", "v", "\"it's\" = 'v'\n"},
      {"a\nb", "v", "\"a\\nb\" = 'v'\n"},
      {"a\tb", "v", "'a\tb' = 'v'\n"},
      {"a+b", "v", "'a+b' = 'v'\n"},
      {"caf\u00e9", "v", "'caf\u00e9' = 'v'\n"},
      {"k", "x'''y\nz", "k = \"\"\"x'''y\nz\"\"\"\n"},
      {"k", "\nlead", "k = '''\n\nlead'''\n"},
      {"k", "\n'''", "k = \"\"\"\n\n'''\"\"\"\n"},
      {"k", "end'\n'", "k = '''end'\n''''\n"},
      {"", "", "'' = ''\n"},
  };
  qb::testing::TempDir dir;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    toml::table doc;
    doc.insert(row.key, row.value);
    EXPECT_EQ(toml_text(doc), row.text);
    qb::testing::write_file(dir / "case.toml", row.text);
    EXPECT_EQ(qb::testing::tomllib_read(dir / "case.toml"), json({{row.key, row.value}}));
  }
}

// toml++ counts a number's width by its logarithm, which is undefined for fractions, infinities
// and the lowest integer (a sanitizer stops there; an optimised build broke such arrays over lines).
TEST(TomlText, ArraysOfAnyNumbersAreMeasuredSoundly) {
  toml::table doc{{"fractions", toml::array{0.0625, -0.5}},
                  {"limits", toml::array{std::numeric_limits<int64_t>::min(), std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_EQ(toml_text(doc), "fractions = [ 0.0625, -0.5 ]\nlimits = [ -9223372036854775808, inf, nan ]\n");
}

TEST(TomlText, RefusesWhatWouldNotReadBack) {
  struct Case {
    const char* name;
    toml::table doc;
    std::string message;
  };
  Case cases[] = {
      {"not UTF-8", toml::table{{"k", "\xff"}}, "a TOML key or string must be UTF-8 text"},
      {"no such day", toml::table{{"k", toml::date{2024, 13, 45}}}, "the TOML text would not read back: TOML parse error at line 1, column 12: Error while parsing date: expected month "
       "between 1 and 12 (inclusive), saw 13"},
      {"more than a second of nanoseconds", toml::table{{"k", toml::time{7, 32, 0, 1500000000}}},
       "the TOML text would read back differently"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    try {
      std::string text = toml_text(row.doc);
      ADD_FAILURE() << "written: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), row.message);
    }
  }
}

TEST(SameToml, ComparesValuesNotForms) {
  auto same = [](std::string_view a, std::string_view b) { return same_toml(toml::parse(a), toml::parse(b)); };
  EXPECT_TRUE(same("a = { b = 1 }\nc = nan\n", "c = nan\n[a]\nb = 0x1\n"));
  EXPECT_FALSE(same("a = 1\n", "a = 1.0\n"));
  EXPECT_FALSE(same("a = 0.0\n", "a = -0.0\n"));
  EXPECT_FALSE(same("a = [1, 2]\n", "a = [2, 1]\n"));
  EXPECT_FALSE(same("a = 1\n", "a = 1\nb = 2\n"));
  EXPECT_FALSE(same("a = 1\nb = 2\n", "a = 1\nc = 2\n"));
  EXPECT_FALSE(same("a = 1979-05-27T07:32:00Z\n", "a = 1979-05-27T07:32:00\n"));
}

}  // namespace
}  // namespace qb
