// One word table per enumeration drives its text, its parses with the system's error texts, its
// JSON reading and its SQLite columns.
#include "platform/text/enum_words.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "testing/errors.hpp"

namespace qb {
namespace {

using testing::error_chain_of;
using testing::error_of;

// `amber_flashing` differs from its word "amber-flashing", so a lookup that used the enumerator's
// name would fail these tests.
enum class Light : unsigned char { red, amber_flashing, green };
// The parameter has no name because only its type matters: it lets the call find this table
// through the enumeration's own namespace. `constexpr` makes the static_asserts below possible.
constexpr auto enum_words(Light) {
  using enum Light;
  // The third entry of a row is its help text; a row without one has empty help.
  return word_table<Light>("Light", {{red, "red", "stop"}, {amber_flashing, "amber-flashing"}, {green, "green"}});
}

// A table found through the class an enumeration is nested in.
struct Signal {
  enum class Kind { on, off };
  // As a friend defined inside the class it is found by argument-dependent lookup, since the class
  // of a nested enumeration takes part in that lookup.
  friend constexpr auto enum_words(Kind) {
    return word_table<Kind>("Kind", {{Kind::on, "on"}, {Kind::off, "off"}});
  }
};

enum class Plain { a, b };  // no table

static_assert(WordEnum<Light> && WordEnum<Signal::Kind> && !WordEnum<Plain> && !WordEnum<int>);
static_assert(word(Light::amber_flashing) == "amber-flashing");
static_assert(from_word<Light>("green") == Light::green);

TEST(EnumWords, TextAndParseFollowTheTable) {
  EXPECT_EQ(enum_name<Light>(), "Light");
  EXPECT_EQ(words<Light>(), (std::vector<std::string_view>{"red", "amber-flashing", "green"}));
  EXPECT_EQ(word_help(Light::red), "stop");
  EXPECT_EQ(word_help(Light::green), "");
  EXPECT_EQ(enum_entries<Light>()[1].word, "amber-flashing");
  EXPECT_EQ(word(Signal::Kind::off), "off");
  // The values run from 0 to 2. The cast to 7 is still well defined because the underlying type is
  // fixed, and word() answers with an empty text instead of failing.
  EXPECT_EQ(word(static_cast<Light>(7)), "");  // a number that is no value

  for (Light v : {Light::red, Light::amber_flashing, Light::green}) EXPECT_EQ(parse_word<Light>(word(v)), v);
  // Exact bytes only: no case folding, no trimming, no prefix.
  for (std::string_view text : {"Red", " red", "red ", "gree", "", "amber_flashing"}) {
    // from_word() reports a miss as nullopt, parse_word() as an error that names the enumeration
    // and quotes the text.
    EXPECT_EQ(from_word<Light>(text), std::nullopt) << text;
    EXPECT_EQ(error_of([&] { parse_word<Light>(text); }), "invalid Light: " + std::string(text));
  }
  EXPECT_EQ(error_of([] { parse_variant<Light>("blue"); }),
            "unknown variant `blue`, expected one of `red`, `amber-flashing`, `green`");
  // Two words are joined by "or", three are listed after "one of", both in table order.
  EXPECT_EQ(error_of([] { parse_variant<Signal::Kind>("dim"); }), "unknown variant `dim`, expected `on` or `off`");
  EXPECT_EQ(parse_variant<Signal::Kind>("on"), Signal::Kind::on);
}

TEST(EnumWords, JsonReadsUnitVariants) {
  // Columns count from 1. The unknown word "blue" is reported at its closing quote, column 31; as
  // a key it is reported at the end of its null, column 46. The number is reported at its own
  // column, 50, and the map at 52, just before its brace.
  auto doc = JsonDocument::parse(R"(["green", {"red": null}, "blue", {"blue": null}, 3, {"red": 1}])");
  const Json& root = doc.root();
  // The document goes along with the value because the line and column in the errors come from it.
  EXPECT_EQ(json_enum<Light>(doc, root[0]), Light::green);
  EXPECT_EQ(json_enum<Light>(doc, root[1]), Light::red);
  EXPECT_EQ(error_of([&] { json_enum<Light>(doc, root[2]); }),
            "unknown variant `blue`, expected one of `red`, `amber-flashing`, `green` at line 1 column 31");
  EXPECT_EQ(error_of([&] { json_enum<Light>(doc, root[3]); }),
            "unknown variant `blue`, expected one of `red`, `amber-flashing`, `green` at line 1 column 46");
  EXPECT_EQ(error_of([&] { json_enum<Light>(doc, root[4]); }),
            "invalid type: integer `3`, expected enum Light at line 1 column 50");
  // "red" is a known word, but an object stands for a variant only when its value is null.
  EXPECT_EQ(error_of([&] { json_enum<Light>(doc, root[5]); }),
            "invalid type: map, expected enum Light at line 1 column 52");
  // A value parsed elsewhere: the message alone.
  EXPECT_EQ(json_enum<Light>(Json("amber-flashing")), Light::amber_flashing);
  EXPECT_EQ(error_of([] { json_enum<Light>(Json(true)); }), "invalid type: boolean `true`, expected enum Light");
  EXPECT_EQ(error_of([] { json_enum<Light>(Json{{"Red", nullptr}}); }),
            "unknown variant `Red`, expected one of `red`, `amber-flashing`, `green`");
}

TEST(EnumWords, SqliteStoresWordsAndReadsThemBack) {
  sqlite::Db db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, light TEXT)");
  db.execute("INSERT INTO t (id, light) VALUES (?1, ?2)", {1, Light::amber_flashing});
  // Plain text goes into the column unchecked, so the wrong case is noticed only on reading.
  db.execute("INSERT INTO t (id, light) VALUES (?1, ?2)", {2, "Green"});
  db.execute("INSERT INTO t (id, light) VALUES (?1, ?2)", {3, std::nullopt});

  // Ordered by id, so each step() below meets the rows as they were inserted.
  sqlite::Stmt q(db, "SELECT id, light FROM t ORDER BY id");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(1), "amber-flashing");
  // Result columns count from 0, so 1 is `light`, while the parameters ?1 and ?2 count from 1.
  EXPECT_EQ(sqlite::enum_column<Light>(q, 1), Light::amber_flashing);
  ASSERT_TRUE(q.step());
  // The chain shows both levels: the column that could not be converted, then the message
  // parse_word() gives.
  EXPECT_EQ(error_chain_of([&] { sqlite::enum_column<Light>(q, 1); }),
            "conversion error from type text at column 1: invalid Light: Green");
  ASSERT_TRUE(q.step());
  EXPECT_NE(error_of([&] { sqlite::enum_column<Light>(q, 1); }), testing::kNoError);  // NULL is no word
}

}  // namespace
}  // namespace qb
