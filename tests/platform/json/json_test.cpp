/*
 * Pins down how strict JSON is read: which texts are refused, in what words, and at which line and
 * column. Most tests feed a literal to the parser, to a JsonDocument read through JsonRecord and
 * the json_ helpers, or to a JsonCursor, and compare the message of the thrown Error whole, so a
 * changed word or a column off by one fails. parse_error and record_error turn a throw into a
 * string, which lets tables compare plain text. The string writer is checked mainly by parsing
 * back what it wrote.
 */
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/writer.hpp"
#include "testing/errors.hpp"

namespace qb {
namespace {

// A text that parses gives "(parsed)", which equals no expected message, so input accepted by
// mistake fails the comparison instead of passing unnoticed.
std::string parse_error(std::string_view text) {
  try {
    parse_json_strict(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(parsed)";
}

// The place is the last byte read when the fault shows, counted from 1: in {"a":1,} the comma is
// byte 7, but the error names column 8, the brace that proves the comma trailing. Input that ends
// early is placed at its last byte, and column 0 means that a line feed was the last byte read.
TEST(StrictJson, SyntaxErrorsNameWhatAndWhere) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      // Columns count the bytes of the line read so far: after line feeds, carriage returns
      // (bytes of the line like any other) and multi-byte characters.
      {"[1,\n2,\n3 4]", "expected `,` or `]` at line 3 column 3"},
      {"[1,\r\n2 x]", "expected `,` or `]` at line 2 column 3"},
      {"[1,\r\n\r\n\r\n\"\xc3\xa9\" x]", "expected `,` or `]` at line 4 column 6"},
      {"{\"\xe2\x82\xac\xf0\x9f\x98\x80\":\n  \"a\"\n  ,1}", "key must be a string at line 3 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"\n\n{}\n\n x", "trailing characters at line 5 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(StrictJson, DepthLimitIs127) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(parse_json_strict(ok));
  // The 128th opening bracket is refused as it is read, hence column 128; the closing half is
  // never reached.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // A hostile depth fails the same way instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
  // Only brackets get as far as the limit. The run of braces above already fails at its second
  // byte, where a key has to stand.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(StrictJson, NumbersStayExact) {
  // The integers sit on the edges: 2^64-1 is the largest uint64_t, -2^63 the smallest int64_t,
  // 2^53+1 the first whole number a double cannot hold, and 2^64 is one past uint64_t.
  Json v = parse_json_strict("[18446744073709551615, -9223372036854775808, 9007199254740993, 1.5, 18446744073709551616]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v[1].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(v[2].get<uint64_t>(), 9007199254740993ull);  // not rounded through a double
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());  // past u64: kept as a float
}

TEST(StrictJson, StringsAndEscapes) {
  Json v = parse_json_strict(R"(["\u00e9\ud83d\ude00\n\"\/", "héllo"])");
  EXPECT_EQ(v[0].get<std::string>(), "é😀\n\"/");
  EXPECT_EQ(v[1].get<std::string>(), "héllo");
}

// Strings are scanned, written and read, a word of eight bytes at a time: a byte that must be
// escaped, a control character or a multi-byte character at each place across three words.
TEST(StrictJson, StringsRoundTripWithAnyByteAtAnyPlace) {
  // The NUL needs its length given: a string_view made from the bare literal would stop at the NUL
  // and be empty.
  const std::string_view specials[] = {"\"", "\\", "\n", std::string_view("\0", 1), "\x1f", "é", "😀", "\x7f"};
  for (size_t at = 0; at < 24; ++at) {
    for (std::string_view special : specials) {
      std::string text(24, 'b');
      // One byte gives way to the whole special, so the text may grow: the four-byte emoji makes
      // it 27 bytes, and put at 7 it covers bytes 7 to 10, across the end of the first word.
      text.replace(at, 1, special);
      std::string written;
      append_json_string(written, text);
      EXPECT_EQ(parse_json_strict(written).get<std::string>(), text) << written;
    }
  }
  std::string written;
  append_json_string(written, "base64+/=\"\\\x01\x1f\x7f é");
  // Quote, backslash and bytes below 0x20 are escaped; 0x7f and the two bytes of the accented
  // letter go out as they are.
  EXPECT_EQ(written, "\"base64+/=\\\"\\\\\\u0001\\u001f\x7f é\"");
  // A raw control character inside a long string is refused where it stands.
  EXPECT_EQ(parse_error(std::string("\"") + std::string(13, 'a') + '\t' + "\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15");
}

// The reader is a plain function pointer, so a lambda passed here may not capture anything.
std::string record_error(const JsonDocument& doc, void (*read)(const JsonRecord&)) {
  try {
    // Built inside the try, so an error counts whether the constructor or a later read raises it.
    // The order of the names matters: it gives each element of the array form its field.
    JsonRecord r(doc, doc.root(), "struct Peer", {"id", "port", "name"});
    read(r);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

// A wrong scalar is placed at its last byte: in the case with port "x" the string fills columns 18
// to 20, and 20 is reported. A missing field or a wrong length is placed at the closing brace or
// bracket. The map given for id is placed at column 6, just before its opening brace.
TEST(StrictJson, RecordErrorsPointAtTheValue) {
  auto read_all = [](const JsonRecord& r) {
    r.string("id");
    r.u64("port");
    r.opt_string("name");
  };
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"id":"a","port":1})", "(read)"},
      {R"({"id":"a","port":1,"name":null})", "(read)"},
      {R"({"port":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a","port":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 20"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"id":"a","port":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"id":{},"port":1})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":"a","port":1,"name":7})", "invalid type: integer `7`, expected a string at line 1 column 27"},
      {R"(["a",1,"n"])", "(read)"},
      {R"(["a"])", "invalid length 1, expected struct Peer with 3 elements at line 1 column 5"},
      {R"(["a",1])", "(read)"},  // a short array leaves off optional trailing fields
      {R"(["a",1,"n",2])", "invalid length 4, expected fewer elements in array at line 1 column 13"},
      {R"("peer")", "invalid type: string \"peer\", expected struct Peer at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_error(JsonDocument::parse(c.text), read_all), c.error) << c.text;
    // The same value parsed elsewhere has no text to point into: the message alone.
    const std::string_view alone = c.error.substr(0, c.error.find(" at line "));
    // Where the read succeeds there is no " at line " to find; find gives npos, substr keeps all
    // of "(read)", and both documents must still agree.
    EXPECT_EQ(record_error(JsonDocument::of_value(parse_json_strict(c.text)), read_all), alone) << c.text;
  }
}

TEST(StrictJson, VariantsNameTheChoices) {
  auto doc = JsonDocument::parse(R"(["busy", "idle"])");
  // The result is the index in the list passed in, not in the document: "busy" is second in this
  // list, so 1.
  EXPECT_EQ(json_variant(doc, doc.root()[0], {"idle", "busy"}), 1u);
  try {
    json_variant(doc, doc.root()[1], {"ready", "busy", "exited"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "unknown variant `idle`, expected one of `ready`, `busy`, `exited` at line 1 column 15");
  }
  // A variant may also be written as an object whose single key is its name.
  auto map_form = JsonDocument::parse(R"({"busy": null})");
  EXPECT_EQ(json_variant(map_form, map_form.root(), {"idle", "busy"}), 1u);
  // The wording follows the number of choices: one stands alone, two are joined by "or", and the
  // three above are introduced by "one of".
  EXPECT_EQ(unknown_variant_text("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_text("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
}

TEST(StrictJson, PositionsSurviveMovingTheDocument) {
  auto make = [] { return JsonDocument::parse("{\"list\": [1, 2, {\"k\": true}],\n \"v\": \"x\"}"); };
  JsonDocument doc = make();
  const Json& k = doc.root()["list"][2]["k"];
  try {
    json_string(doc, k);
    FAIL();
  } catch (const Error& e) {
    // The word true fills columns 23 to 26 of the first line.
    EXPECT_EQ(e.message(), "invalid type: boolean `true`, expected a string at line 1 column 26");
  }
  try {
    json_bool(doc, doc.root()["v"]);
    FAIL();
  } catch (const Error& e) {
    // Columns start again after the line feed: the leading space is column 1 and "x" fills 7 to 9.
    EXPECT_EQ(e.message(), "invalid type: string \"x\", expected a boolean at line 2 column 9");
  }
}

// Record errors anywhere in a long document of CRLF lines with multi-byte text: each value's
// place must come out as the line it is on and the bytes of that line before its end.
TEST(StrictJson, RecordErrorsPlaceValuesOnLongMultiLineInput) {
  std::string text = "[\r\n";
  struct Expected {
    size_t line, column;
  };
  std::vector<Expected> ends;  // where each record's "port" value ends
  size_t lines = 1;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "  {\"id\": \"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 " + std::to_string(i) + "\", \"port\": \"p" +
                       std::to_string(i) + "\"";
    ends.push_back({++lines, line.size()});
    // The last record goes without a comma, since the strict parser refuses a trailing one.
    text += line + (i + 1 < 3000 ? "},\r\n" : "}\r\n");
    if (i % 7 == 0) text += "\n", ++lines;  // blank lines now and then
  }
  text += "]\r\n";
  auto doc = JsonDocument::parse(text);
  ASSERT_EQ(doc.root().size(), ends.size());
  // A sample from all over the document, the last record included.
  std::vector<size_t> sample;
  // The step of 47 shares no factor with the 7 above, so the samples do not keep one fixed
  // distance from the blank lines.
  for (size_t i = 0; i < ends.size(); i += 47) sample.push_back(i);
  sample.push_back(ends.size() - 1);
  for (size_t i : sample) {
    try {
      JsonRecord(doc, doc.root()[i], "struct Peer", {"id", "port"}).u64("port");
      FAIL() << i;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), fmt::format("invalid type: string \"p{}\", expected u64 at line {} column {}", i,
                                         ends[i].line, ends[i].column));
    }
  }
}

TEST(StrictJson, TryParseGivesNothingForWhatParseRefuses) {
  // White space around the value is allowed. In the expected value, a pair that starts with a
  // string becomes an object member, while {1, "b"} starts with a number and stays an array.
  EXPECT_EQ(try_parse_json(" {\"a\": [1, \"b\"]}\n"), (Json{{"a", {1, "b"}}}));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // One text for each kind of refusal: no value, a repeated key, trailing characters, bytes that
  // are not UTF-8, and nesting one level too deep.
  for (std::string_view bad : {std::string_view(""), std::string_view("{\"a\":1,\"a\":2}"), std::string_view("[1] x"),
                               std::string_view("\"\xff\""), std::string_view(deep)})
    EXPECT_EQ(try_parse_json(bad), std::nullopt) << bad;
}

TEST(JsonCursorValue, ReadsOneWholeValueAndMovesPastIt) {
  JsonCursor c(R"({"a": {"x": [1, "s", null]}, "b": 2})");
  std::string key;
  c.begin_object("a map");
  ASSERT_TRUE(c.next_key(key));
  // The call has to consume the nested object to its closing brace, or the next next_key would not
  // arrive at "b".
  EXPECT_EQ(c.value(), (Json{{"x", {1, "s", nullptr}}}));
  ASSERT_TRUE(c.next_key(key));
  EXPECT_EQ(key, "b");
  EXPECT_EQ(c.value(), 2);
  EXPECT_FALSE(c.next_key(key));
  c.finish();

  // The strict reader's rules hold inside the value, and its depth counts what the cursor has open.
  auto inside_array = [](std::string text) {
    return testing::error_of([&] {
      JsonCursor c(text);
      c.begin_array("a list");
      while (c.next_element()) c.value();
    });
  };
  EXPECT_EQ(inside_array(R"([{"a":1,"a":2}])"), "duplicate field `a` at line 1 column 11");
  // The cursor's own bracket counts: 1 + 126 levels make the allowed 127, and one more in the next
  // check makes 128.
  EXPECT_EQ(inside_array("[" + std::string(126, '[') + std::string(126, ']') + "]"), testing::kNoError);
  EXPECT_EQ(inside_array("[" + std::string(127, '[') + std::string(127, ']') + "]"),
            "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace qb
