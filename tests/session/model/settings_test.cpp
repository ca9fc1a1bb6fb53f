// Session settings, custom commands and engines: defaults, reading rules and exact errors,
// and the written form with every key in byte order.
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "session/model/settings.hpp"
#include "testing/errors.hpp"

namespace qb::session::model {
namespace {
using qb::testing::error_of;

// Turns a read into a string, so a table of cases can be compared with one EXPECT_EQ. A text that
// reads without error gives "(read)", which matches none of the expected messages, so a reader
// that grows too lenient fails its case.
std::string read_error(std::string_view text) {
  try {
    read_settings(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

TEST(Settings, EmptyObjectGivesDefaultsAndWritesAllSeventeenKeysInByteOrder) {
  Settings s = read_settings("{}");
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(s.mode, Mode::terminal);
  EXPECT_EQ(s.theme, Theme::system);
  EXPECT_EQ(s.permissions, grading::Mode::shadow);
  EXPECT_TRUE(s.auto_titles && s.keep_awake && s.open_at_login);
  EXPECT_FALSE(s.allow_home);

  // The whole text is compared, so a new, renamed or moved key shows up here. Unset optionals are
  // written as null and empty lists as [], not left out. Byte order puts permission_mode before
  // permissions, because '_' (0x5F) is less than 's' (0x73).
  EXPECT_EQ(settings_to_value(s).dump(),
            R"({"agent":null,"allow_home":false,"app_start":null,"app_url":null,"auto_titles":true,)"
            R"("claude_path":null,"custom_commands":[],"default_cwd":null,"engines":[],"keep_awake":true,)"
            R"("mode":"terminal","model":null,"open_at_login":true,"permission_mode":null,)"
            R"("permissions":"shadow","phone_web_url":null,"theme":"system"})");
}

TEST(Settings, EveryFieldRoundTrips) {
  // Each field gets a value other than its default. A field left at its default would compare
  // equal even if the writer or the reader dropped it, so a field added to Settings needs a
  // non-default value here too.
  Settings s;
  s.mode = Mode::chat;
  s.theme = Theme::dark;
  s.default_cwd = "/home/u/src";
  s.claude_path = "/opt/claude";
  s.model = "opus";
  s.permission_mode = "plan";
  s.auto_titles = false;
  s.keep_awake = false;
  s.open_at_login = false;
  // The initializers go by position: id, label, acp, pty, instructions.
  s.engines = {Engine{"kiro", "Kiro", {"kiro", "acp"}, {"kiro-cli"}, ".kiro/steering"}};
  s.custom_commands = {CustomCommand{"dev", "Dev server", "npm run dev", std::nullopt}};
  s.permissions = grading::Mode::yolo;
  s.phone_web_url = "http://phone";
  s.agent = "reviewer";
  s.app_url = "http://localhost:3000";
  s.app_start = "npm start";
  s.allow_home = true;
  EXPECT_EQ(settings_from_value(settings_to_value(s)), s);
  EXPECT_EQ(read_settings(settings_to_value(s).dump()), s);
}

TEST(Settings, UnknownKeysAreSkippedWhateverTheyHoldAndNotWrittenBack) {
  Settings s = read_settings(R"({"colour": {"a": [1, {"b": null}]}, "extra": [1,2], "model": "m"})");
  EXPECT_EQ(s.model, "m");
  Json written = settings_to_value(s);
  EXPECT_FALSE(written.contains("colour"));
  EXPECT_EQ(written.size(), 17u);
}

TEST(Settings, EnumerationsReadFromNamesAndFromSingleNullMemberObjects) {
  // An object stands for an enumeration name when it has exactly one member and that member holds
  // null: {"dark": null} reads as "dark". ReadingErrors holds the other side, where {} and an
  // object with two members are refused.
  EXPECT_EQ(read_settings(R"({"theme": {"dark": null}})").theme, Theme::dark);
  EXPECT_EQ(read_settings(R"({"mode": {"chat": null}})").mode, Mode::chat);
  EXPECT_EQ(read_settings(R"({"permissions": "yolo"})").permissions, grading::Mode::yolo);
  EXPECT_EQ(read_settings(R"({"model": null})").model, std::nullopt);
}

TEST(Settings, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // For a wrong scalar the column is the last character of the value: in {"theme": "Dark"} the
  // closing quote is character 16. For a map where a name belongs it is the character before the
  // brace: 10 in {"theme": {}}. A repeated key is reported at its own closing quote, 23, before
  // its value is read. The array has 18 elements for 17 fields, and its length is reported
  // although its numbers would not fit the fields either.
  const Case cases[] = {
      {R"({"theme": "Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 16"},
      {R"({"mode": "Terminal"})", "unknown variant `Terminal`, expected `terminal` or `chat` at line 1 column 19"},
      {R"({"permissions": {"Bash": "allow"}})", "invalid type: map, expected enum Mode at line 1 column 16"},
      {R"({"theme": {}})", "invalid type: map, expected enum Theme at line 1 column 10"},
      {R"({"theme": {"dark": null, "light": null}})", "invalid type: map, expected enum Theme at line 1 column 10"},
      {R"({"auto_titles": null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"theme": null})", "invalid type: null, expected enum Theme at line 1 column 14"},
      {R"({"engines": null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"permissions": null})", "invalid type: null, expected enum Mode at line 1 column 20"},
      {R"({"mode": "chat", "mode": "terminal"})", "duplicate field `mode` at line 1 column 23"},
      {R"("chat")", "invalid type: string \"chat\", expected struct Settings at line 1 column 6"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18])",
       "invalid length 18, expected fewer elements in array at line 1 column 46"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Settings, ArrayFormReadsFieldsInDeclaredOrderWithDefaultsAfterItsEnd) {
  Settings s = read_settings(R"(["chat"])");
  Settings expected;
  expected.mode = Mode::chat;
  EXPECT_EQ(s, expected);

  // Twelve of the 17 fields are given: "light" is second, "/c" fourth, the first false seventh and
  // "careful" twelfth. Inserting or moving a field in the declared order changes what such an
  // array means. The five left over, allow_home among them, keep their defaults.
  s = read_settings(R"(["terminal", "light", null, "/c", "m", null, false, true, true, [], [], "careful"])");
  EXPECT_EQ(s.theme, Theme::light);
  EXPECT_EQ(s.claude_path, "/c");
  EXPECT_FALSE(s.auto_titles);
  EXPECT_EQ(s.permissions, grading::Mode::careful);
  EXPECT_FALSE(s.allow_home);
}

TEST(Settings, FromValueRefusesNullAndOtherKinds) {
  // Null is not taken as an empty object, although both hold nothing.
  EXPECT_THROW(settings_from_value(nullptr), Error);
  EXPECT_THROW(settings_from_value(Json(5)), Error);
  EXPECT_EQ(settings_from_value(Json::object()), Settings{});
}

TEST(CustomCommands, ObjectAndArrayForms) {
  CustomCommand c = read_custom_command(R"({"id": "dev", "label": "Dev", "command": "npm run dev", "x": {}})");
  EXPECT_EQ(c, (CustomCommand{"dev", "Dev", "npm run dev", std::nullopt}));
  EXPECT_EQ(write_custom_command(c).dump(), R"({"command":"npm run dev","cwd":null,"id":"dev","label":"Dev"})");
  EXPECT_EQ(read_custom_command(R"(["dev", "Dev", "npm run dev"])"), c);
  EXPECT_EQ(read_custom_command(R"(["dev", "Dev", "npm run dev", "/src"])").cwd, "/src");
  EXPECT_EQ(custom_command_from_value(write_custom_command(c)), c);
}

TEST(CustomCommands, ReadingErrors) {
  EXPECT_EQ(error_of([] { read_custom_command(R"({"id": "dev", "label": "Dev"})"); }),
            "missing field `command` at line 1 column 29");
  // Three elements would do, since cwd may be left off, yet the message for a short array names
  // the full count of 4. The column is that of the closing bracket, 14.
  EXPECT_EQ(error_of([] { read_custom_command(R"(["dev", "Dev"])"); }),
            "invalid length 2, expected struct CustomCommand with 4 elements at line 1 column 14");
  EXPECT_EQ(error_of([] { read_custom_command(R"(["a", "b", "c", "d", "e"])"); }),
            "invalid length 5, expected fewer elements in array at line 1 column 25");
  EXPECT_EQ(error_of([] { read_custom_command("7"); }),
            "invalid type: integer `7`, expected struct CustomCommand at line 1 column 1");
  EXPECT_EQ(error_of([] { read_custom_command(R"({"id": 1, "label": "", "command": ""})"); }),
            "invalid type: integer `1`, expected a string at line 1 column 8");
}

TEST(Engines, OptionalFieldsAndErrors) {
  Engine e = read_engine(R"({"id": "x", "label": "X", "acp": ["x", "--acp"]})");
  EXPECT_EQ(e, (Engine{"x", "X", {"x", "--acp"}, {}, std::nullopt}));
  EXPECT_EQ(write_engine(e).dump(), R"({"acp":["x","--acp"],"id":"x","instructions":null,"label":"X","pty":[]})");
  EXPECT_EQ(read_engine(R"(["x", "X", []])"), (Engine{"x", "X", {}, {}, std::nullopt}));
  EXPECT_EQ(engine_from_value(write_engine(e)), e);

  EXPECT_EQ(error_of([] { read_engine(R"({"id": "x", "label": "X"})"); }), "missing field `acp` at line 1 column 25");
  // pty may be left out, but a null in its place is refused. instructions differs: it is written
  // as null when unset and reads back from that.
  EXPECT_EQ(error_of([] { read_engine(R"({"id": "x", "label": "X", "acp": [], "pty": null})"); }),
            "invalid type: null, expected a sequence at line 1 column 48");
  EXPECT_EQ(error_of([] { read_engine(R"({"id": "x", "label": "X", "acp": ["a", 2]})"); }),
            "invalid type: integer `2`, expected a string at line 1 column 40");
  EXPECT_EQ(error_of([] { read_engine(R"(["x", "X"])"); }),
            "invalid length 2, expected struct Engine with 5 elements at line 1 column 10");
}

TEST(Engines, OneBadRecordFailsTheWholeSettings) {
  // The second record lacks label and command. The first one is good, but no partial result is
  // given.
  EXPECT_THROW(read_settings(R"({"custom_commands": [{"id": "a", "label": "A", "command": "c"}, {"id": "b"}]})"),
               Error);
}

TEST(Engines, ConfiguredEngineReplacesBuiltInInPlaceOthersComeAfter) {
  std::vector<Engine> builtins{{"antigravity", "A", {}, {}, {}}, {"opencode", "O", {}, {}, {}}, {"kiro", "K", {}, {}, {}}};
  std::vector<Engine> configured{{"mine", "Mine", {"m"}, {}, {}}, {"opencode", "My OpenCode", {"oc"}, {}, {}}};
  // Matching goes by id. opencode is in both lists, so the configured one takes index 1; mine has
  // no built-in to replace and goes to index 3, though it comes first in configured. The size is 3
  // + 2 - 1 = 4.
  std::vector<Engine> merged = effective_engines(builtins, configured);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].id, "antigravity");
  EXPECT_EQ(merged[1].label, "My OpenCode");
  EXPECT_EQ(merged[2].id, "kiro");
  EXPECT_EQ(merged[3].id, "mine");
}

TEST(CliAgent, WrittenAsOneMemberObject) {
  EXPECT_EQ(write_cli_agent(CliAgent{CliEngine::antigravity}).dump(), R"({"engine":"antigravity"})");
}

}  // namespace
}  // namespace qb::session::model
