#include "platform/json/arguments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "testing/errors.hpp"

namespace qb {
namespace {

using testing::error_chain_of;

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Refuses a value of another kind and counts a blank required text as missing.
constexpr ArgumentRules kStrict{.missing = "missing {key}",
                                .wrong_kind = "{key} must be {expected}, not {got}",
                                .blank = BlankText::missing};
// Passes over a value of another kind; a text is taken as given.
constexpr ArgumentRules kLenient{.missing = "missing {key}"};
// Trims every text; one left empty is absent.
constexpr ArgumentRules kTrimmed{.missing = "missing {key}", .blank = BlankText::trimmed};
// Every refusal is the cause of "bad `{key}` in {command}".
constexpr ArgumentRules kCaused{.missing = "invalid type: null, expected {expected}",
                                .wrong_kind = "invalid type: {got}, expected {expected}",
                                .frame = "bad `{key}` in {command}",
                                .frame_as_cause = true};
// Every refusal follows "invalid args `{key}` for command `{command}`: " in one message.
constexpr ArgumentRules kInline{.missing = "{command} needs {key}",
                                .wrong_kind = "invalid type: {got}, expected {expected}",
                                .frame = "invalid args `{key}` for command `{command}`"};
// Keys are written quoted in the texts (the frame names them plainly).
constexpr ArgumentRules kQuoted{.missing = "missing argument {key}", .blank = BlankText::missing, .write_key = quoted};

// What a read gives: the value as JSON text, or the refusal's whole chain.
template <typename Read>
std::string outcome(Read read) {
  std::string value;
  const std::string error = error_chain_of([&] { value = Json(read()).dump(); });
  return error == testing::kNoError ? value : "error: " + error;
}

Json parsed(std::string_view text) { return parse_json_strict(text); }

TEST(Arguments, RequiredTextsByTheInterfacesRules) {
  struct Case {
    const char* args;
    const ArgumentRules& rules;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"a":"x"})", kStrict, R"("x")"},
      {R"({})", kStrict, "error: missing a"},
      {R"({"a":5})", kStrict, "error: a must be a string, not integer `5`"},
      {R"({"a":null})", kStrict, "error: a must be a string, not null"},
      {R"({"a":" \u3000\t"})", kStrict, "error: missing a"},
      {R"({"a":"  x "})", kStrict, R"("  x ")"},
      {R"(["a"])", kStrict, "error: missing a"},
      {R"({"a":5})", kLenient, "error: missing a"},
      {R"({"a":" \u3000\t"})", kLenient, "\" \u3000\\t\""},
      {R"({"a":""})", kLenient, R"("")"},
      {R"({"a":"  x "})", kTrimmed, R"("x")"},
      {R"({"a":" \u3000\t"})", kTrimmed, "error: missing a"},
      {R"({"a":true})", kTrimmed, "error: missing a"},
      {R"({"a":" "})", kQuoted, R"(error: missing argument "a")"},
  };
  for (const Case& c : cases) {
    const Json args = parsed(c.args);
    EXPECT_EQ(outcome([&] { return Arguments(args, c.rules).text("a"); }), c.expected) << c.args;
  }
}

TEST(Arguments, OptionalValuesAreLeftOutOrRefusedByKind) {
  struct Case {
    const char* args;
    std::string strict, lenient;
  };
  auto optional_of = [](const Json& args, const ArgumentRules& rules) {
    const Arguments a(args, rules);
    return outcome([&] {
      Json out = Json::array();
      auto add = [&](const auto& v) { out.push_back(v ? Json(*v) : Json("-")); };
      add(a.optional_text("text"));
      add(a.optional_flag("flag"));
      add(a.optional_count<uint32_t>("count"));
      add(a.optional_number("number"));
      add(a.optional_text_list("list"));
      return out;
    });
  };
  const Case cases[] = {
      {R"({})", R"(["-","-","-","-","-"])", R"(["-","-","-","-","-"])"},
      {R"({"text":null,"flag":null,"count":null,"number":null,"list":null})", R"(["-","-","-","-","-"])",
       R"(["-","-","-","-","-"])"},
      {R"({"text":" ","flag":false,"count":4294967295,"number":2,"list":["x",""]})",
       R"([" ",false,4294967295,2.0,["x",""]])", R"([" ",false,4294967295,2.0,["x",""]])"},
      {R"({"text":1})", "error: text must be a string, not integer `1`", R"(["-","-","-","-","-"])"},
      {R"({"flag":"true"})", "error: flag must be a boolean, not string \"true\"", R"(["-","-","-","-","-"])"},
      {R"({"count":4294967296})", "error: invalid value: integer `4294967296`, expected u32",
       R"(["-","-","-","-","-"])"},
      {R"({"count":-1})", "error: invalid value: integer `-1`, expected u32", R"(["-","-","-","-","-"])"},
      {R"({"count":1.0})", "error: count must be u32, not floating point `1.0`", R"(["-","-","-","-","-"])"},
      {R"({"number":"2"})", "error: number must be a number, not string \"2\"", R"(["-","-","-","-","-"])"},
      {R"({"list":"x"})", "error: list must be a sequence, not string \"x\"", R"(["-","-","-","-","-"])"},
      {R"({"list":["x",1,"y"]})", "error: list must be a string, not integer `1`", R"(["-","-","-","-",["x","y"]])"},
  };
  for (const Case& c : cases) {
    const Json args = parsed(c.args);
    EXPECT_EQ(optional_of(args, kStrict), c.strict) << c.args;
    EXPECT_EQ(optional_of(args, kLenient), c.lenient) << c.args;
  }
  // Under trimming, a blank optional text is absent; under the others it is taken as given.
  const Json blank = parsed(R"({"text":"  "})");
  EXPECT_EQ(Arguments(blank, kTrimmed).optional_text("text"), std::nullopt);
  EXPECT_EQ(Arguments(blank, kStrict).optional_text("text"), "  ");
}

TEST(Arguments, CountsAreWholeNumbersUpToTheirTypesMaximum) {
  struct Case {
    Json value;
    std::string expected;
  };
  // Parsed text holds non-negative integers unsigned; values built in memory hold them signed.
  const Case cases[] = {
      {parsed("65535"), "65535"},
      {Json(65535), "65535"},
      {Json(0), "0"},
      {parsed("65536"), "error: invalid value: integer `65536`, expected u16"},
      {Json(65536), "error: invalid value: integer `65536`, expected u16"},
      {parsed("-1"), "error: invalid value: integer `-1`, expected u16"},
      {parsed("80.0"), "error: n must be u16, not floating point `80.0`"},
      {Json("80"), "error: n must be u16, not string \"80\""},
      {Json(nullptr), "error: n must be u16, not null"},
  };
  for (const Case& c : cases) {
    const Json args{{"n", c.value}};
    EXPECT_EQ(outcome([&] { return Arguments(args, kStrict).count<uint16_t>("n"); }), c.expected) << c.value.dump();
  }
  EXPECT_EQ(outcome([&] { return Arguments(Json::object(), kStrict).count<uint64_t>("n"); }), "error: missing n");
  // Where values of another kind are passed over, an integer out of range is absent too.
  const Json negative{{"n", -1}};
  EXPECT_EQ(Arguments(negative, kLenient).optional_count<uint64_t>("n"), std::nullopt);
  EXPECT_EQ(outcome([&] { return Arguments(negative, kLenient).count<uint64_t>("n"); }), "error: missing n");
}

// The error's message and causes, outermost first, joined by " | ".
template <typename Read>
std::string error_parts(Read read) {
  try {
    read();
  } catch (const Error& e) {
    std::string out = e.message();
    for (const std::string& cause : e.causes()) out += " | " + cause;
    return out;
  }
  return testing::kNoError;
}

TEST(Arguments, RefusalsStandUnderTheInterfacesFrame) {
  const Json args = parsed(R"({"a":5,"r":"weekly"})");
  auto read_word = [](const Json& v) -> std::string {
    if (v != "daily") fail("unknown variant `{}`", v.get<std::string>());
    return "daily";
  };
  const Arguments caused(args, kCaused, "run"), inline_framed(args, kInline, "run"), plain(args, kStrict, "run");
  struct Case {
    std::function<void()> read;
    std::string expected;
  };
  const Case cases[] = {
      // As the cause of an error whose message is the frame.
      {[&] { caused.text("a"); }, "bad `a` in run | invalid type: integer `5`, expected a string"},
      {[&] { caused.required_flag("b"); }, "bad `b` in run | invalid type: null, expected a boolean"},
      {[&] { caused.read("r", read_word); }, "bad `r` in run | unknown variant `weekly`"},
      // In one message after the frame.
      {[&] { inline_framed.text("a"); }, "invalid args `a` for command `run`: invalid type: integer `5`, expected a string"},
      {[&] { inline_framed.object("b"); }, "invalid args `b` for command `run`: run needs b"},
      {[&] { inline_framed.read("r", read_word); }, "invalid args `r` for command `run`: unknown variant `weekly`"},
      // Without a frame, the reader's own error passes unchanged.
      {[&] { plain.read("r", read_word); }, "unknown variant `weekly`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_parts(c.read), c.expected);
  EXPECT_EQ(caused.read("r", [](const Json& v) { return v.get<std::string>(); }), "weekly");
}

}  // namespace
}  // namespace qb
