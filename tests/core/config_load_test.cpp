// Reading config.toml: defaults for everything missing, types checked, unknown keys ignored,
// and every failure naming the file (and, for a bad value, its line and column).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using qb::core::Config;
using qb::core::LlmMode;
using qb::testing::ScopedEnv;
using qb::testing::TempDir;

// Each test starts with its own temporary folder, and QUILLBARROW_HOME points at it, so
// Config::load reads this folder's config.toml and not the settings of whoever runs the tests. No
// file exists until a test makes one.
class ConfigLoad : public ::testing::Test {
 protected:
  ConfigLoad() { env.set("QUILLBARROW_HOME", dir.path().string()); }
  fs::path path() const { return dir / "config.toml"; }
  void write(const std::string& text) { qb::testing::write_file(path(), text); }

  // Declared before env, so it is built first and destroyed last: the folder is there for as long
  // as the variable names it.
  TempDir dir;
  ScopedEnv env;
};

// The defaults are spelled out here instead of being compared with a fresh Config, so changing one
// in the struct makes the tests that call this fail.
void expect_defaults(const Config& c) {
  EXPECT_EQ(c.llm.mode, LlmMode::hybrid);
  EXPECT_EQ(c.llm.ollama_host, "http://127.0.0.1:11434");
  EXPECT_EQ(c.llm.local_model, "qwen3:30b-a3b");
  EXPECT_EQ(c.llm.claude_model, "claude-sonnet-5-5");
  EXPECT_EQ(c.llm.claude_fast_model, "claude-haiku-5-5");
  EXPECT_EQ(c.test.webdriver_url, std::nullopt);
  EXPECT_EQ(c.test.browser, "chrome");
  EXPECT_EQ(c.test.capabilities, std::nullopt);
  EXPECT_EQ(c.test.timeout_secs, 5u);
  EXPECT_EQ(c.test.remote_timeout_secs, std::nullopt);
  EXPECT_EQ(c.sync.device_name, std::nullopt);
  EXPECT_TRUE(c.sync.relay);
  EXPECT_TRUE(c.sync.relay_urls.empty());
  EXPECT_EQ(c.sync.relay_token, std::nullopt);
  EXPECT_EQ(c.sync.relay_ca_file, std::nullopt);
}

TEST_F(ConfigLoad, MissingFileAndFolderGiveDefaultsAndCreateNothing) {
  // The fixture's folder already exists, so a path below it that was never made is used to cover a
  // missing folder as well as a missing file.
  fs::path missing = dir / "not-yet";
  env.set("QUILLBARROW_HOME", missing.string());
  expect_defaults(Config::load());
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ConfigLoad, EmptyFileAndUnknownKeysGiveDefaults) {
  // The last text puts unknown keys at the top level, in an unknown table and in each known table.
  // relay_url is one letter short of relay_urls and must not be taken for it.
  for (const char* text : {"", "\n# only a comment\n",
                           "answer = 42\n[other]\nx = 1\n[llm]\nunknown = [1, 2]\n[test]\nMode = 'x'\n[sync]\nrelay_url = 'x'\n"}) {
    SCOPED_TRACE(text);
    write(text);
    expect_defaults(Config::load());
  }
}

TEST_F(ConfigLoad, EveryKeyIsRead) {
  // Each value differs from its default, so a key that is skipped shows up as the default in the
  // checks below.
  write(R"(
[llm]
mode = "claude"
ollama_host = "http://gpu-box:11434"
local_model = "llama"
claude_model = "big"
claude_fast_model = "small"

[test]
webdriver_url = "http://127.0.0.1:4444"
browser = "firefox"
timeout_secs = 0
remote_timeout_secs = 0
capabilities = { "appium:udid" = "abc", "appium:platformVersion" = "17", browserName = "Safari", n = 3, f = 1.5, ok = true, list = [1, "two"], when = 1979-05-27T07:32:00Z }

[sync]
device_name = "laptop"
relay = false
relay_urls = ["https://relay.example", "http://127.0.0.1:3340"]
relay_token = "tok"
relay_ca_file = "/etc/ca.pem"
)");
  Config c = Config::load();
  EXPECT_EQ(c.llm.mode, LlmMode::claude);
  EXPECT_EQ(c.llm.ollama_host, "http://gpu-box:11434");
  EXPECT_EQ(c.llm.local_model, "llama");
  EXPECT_EQ(c.llm.claude_model, "big");
  EXPECT_EQ(c.llm.claude_fast_model, "small");
  EXPECT_EQ(c.test.webdriver_url, "http://127.0.0.1:4444");
  EXPECT_EQ(c.test.browser, "firefox");
  // Zero is a value, not a sign for "unset": timeout_secs must not fall back to 5, nor
  // remote_timeout_secs to nullopt.
  EXPECT_EQ(c.test.timeout_secs, 0u);
  EXPECT_EQ(c.test.remote_timeout_secs, 0u);
  ASSERT_TRUE(c.test.capabilities);
  // JSON has no date type, so the date arrives as a string holding its TOML text. The order of the
  // keys plays no part in this comparison.
  EXPECT_EQ(*c.test.capabilities, nlohmann::json::parse(R"({"appium:udid": "abc", "appium:platformVersion": "17",
      "browserName": "Safari", "n": 3, "f": 1.5, "ok": true, "list": [1, "two"], "when": "1979-05-27T07:32:00Z"})"));
  EXPECT_EQ(c.sync.device_name, "laptop");
  EXPECT_FALSE(c.sync.relay);
  EXPECT_EQ(c.sync.relay_urls, (std::vector<std::string>{"https://relay.example", "http://127.0.0.1:3340"}));
  EXPECT_EQ(c.sync.relay_token, "tok");
  EXPECT_EQ(c.sync.relay_ca_file, fs::path("/etc/ca.pem"));
}

TEST_F(ConfigLoad, PartialTablesMixGivenValuesWithDefaults) {
  struct Case {
    const char* text;
    std::function<void(Config&)> expected;  // changes the defaults to what the load must give
  };
  // A row's function is applied to a default Config to build the wanted result. It does nothing
  // for an empty relay_urls, because an empty list is the default already.
  const Case cases[] = {
      {"[sync]\nrelay = false\n", [](Config& c) { c.sync.relay = false; }},
      {"[llm]\nmode = \"local\"\n", [](Config& c) { c.llm.mode = LlmMode::local; }},
      {"llm = { mode = \"hybrid\", claude_model = \"m\" }\n", [](Config& c) { c.llm.claude_model = "m"; }},
      {"[sync]\nrelay_urls = []\n", [](Config&) {}},
      {"[test]\ncapabilities = \"any value\"\n", [](Config& c) { c.test.capabilities = "any value"; }},
      // TOML 1.1: an inline table may span lines.
      {"[test]\ncapabilities = {\n  a = 1,\n}\n", [](Config& c) { c.test.capabilities = nlohmann::json{{"a", 1}}; }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    write(row.text);
    Config want;
    row.expected(want);
    Config got = Config::load();
    // These six fields are the ones compared, so a row that changes another field needs a further
    // line here.
    EXPECT_EQ(got.llm.mode, want.llm.mode);
    EXPECT_EQ(got.llm.claude_model, want.llm.claude_model);
    EXPECT_EQ(got.sync.relay, want.sync.relay);
    EXPECT_EQ(got.sync.relay_urls, want.sync.relay_urls);
    EXPECT_EQ(got.test.capabilities, want.test.capabilities);
    EXPECT_EQ(got.test.timeout_secs, want.test.timeout_secs);
  }
}

TEST_F(ConfigLoad, BadContentFailsWithPathPlaceAndFault) {
  struct Case {
    const char* text;
    const char* place;  // "line L, column C"
    const char* fault;  // a part of the reader's description
  };
  // Columns count from 1 and point at the value, not the key: in `mode = "Local"` the opening
  // quote is the 8th character. For a bad array element they point at the element, so the 2 in
  // `["a", 2]` is column 20 while the array starts at 14. An empty fault matches any text, which
  // leaves the place as the thing checked.
  const Case cases[] = {
      {"[llm]\nmode = \"Local\"\n", "line 2, column 8", "unknown variant `Local`, expected one of `hybrid`, `local`, `claude`"},
      {"[llm]\nmode = \"fast\"\n", "line 2, column 8", "unknown variant `fast`"},
      {"[llm]\nmode = 1\n", "line 2, column 8", "invalid type: integer, expected a string for key `llm.mode`"},
      {"[test]\ntimeout_secs = -1\n", "line 2, column 16", "integer `-1`, expected a non-negative integer"},
      {"[test]\ntimeout_secs = 5.0\n", "line 2, column 16", "invalid type: float"},
      {"[test]\nremote_timeout_secs = \"5\"\n", "line 2, column 23", "invalid type: string"},
      {"[sync]\nrelay_urls = \"https://r\"\n", "line 2, column 14", "expected an array of strings for key `sync.relay_urls`"},
      {"[sync]\nrelay_urls = [\"a\", 2]\n", "line 2, column 20", "invalid type: integer"},
      {"[sync]\nrelay = \"yes\"\n", "line 2, column 9", "expected a boolean for key `sync.relay`"},
      {"llm = 1\n", "line 1, column 7", "expected a table for key `llm`"},
      {"sync = [1]\n", "line 1, column 8", "expected a table for key `sync`"},
      {"[test]\nbrowser = \"a\"\nbrowser = \"b\"\n", "line 3", ""},
      {"[test]\ncapabilities = { x = inf }\n", "line 2", "infinite or NaN"},
      {"[llm\n", "line 1", ""},
      {"key = \n", "line 1", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    write(row.text);
    try {
      Config::load();
      // Reached when the load returns without throwing. The failure is recorded and the loop goes
      // on with the next row.
      ADD_FAILURE() << "loaded";
    } catch (const qb::Error& e) {
      EXPECT_EQ(e.message(), "parsing " + path().string());
      // Stops the test before causes()[0] is read from an empty list, and holds the reader to a
      // single cause with both place and fault.
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_NE(e.causes()[0].find(row.place), std::string::npos) << e.causes()[0];
      EXPECT_NE(e.causes()[0].find(row.fault), std::string::npos) << e.causes()[0];
    }
  }
}

TEST_F(ConfigLoad, UnreadableFileFailsWithReadingAndNeverFallsBack) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* cause;
  };
  // The two byte rows must fail as "reading", not "parsing": text that is not UTF-8 is refused
  // before TOML syntax matters. The UTF-16 row gives its length of 12 because a plain C string
  // would end at the first NUL, after three bytes.
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"bad bytes", [](const fs::path& p) { qb::testing::write_file(p, "[llm]\nmode = \"\xff\"\n"); }, "UTF-8"},
      {"UTF-16", [](const fs::path& p) { qb::testing::write_file(p, std::string("\xff\xfe[\0l\0l\0m\0]\0", 12)); }, "UTF-8"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The first row leaves a folder at this path, and the next one could not write a file over it.
    fs::remove_all(path());
    row.make(path());
    try {
      Config::load();
      ADD_FAILURE() << "loaded";
    } catch (const qb::Error& e) {
      EXPECT_EQ(e.message(), "reading " + path().string());
      ASSERT_FALSE(e.causes().empty());
      EXPECT_NE(e.causes()[0].find(row.cause), std::string::npos) << e.causes()[0];
    }
  }
}

TEST_F(ConfigLoad, FileWithoutReadPermissionFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("[llm]\n");
  // The file can still be deleted afterwards, since that depends on the permissions of its folder
  // and not on its own.
  fs::permissions(path(), fs::perms::none);
  try {
    Config::load();
    ADD_FAILURE() << "loaded";
  } catch (const qb::Error& e) {
    EXPECT_EQ(e.message(), "reading " + path().string());
  }
}

TEST(LlmMode, OnlyTheExactLowerCaseTexts) {
  EXPECT_EQ(qb::from_word<LlmMode>("hybrid"), LlmMode::hybrid);
  EXPECT_EQ(qb::from_word<LlmMode>("local"), LlmMode::local);
  EXPECT_EQ(qb::from_word<LlmMode>("claude"), LlmMode::claude);
  // No trimming and no folding of case: "hybrid " with a trailing space is as unknown as "Local".
  // An unknown word gives nullopt here instead of an exception.
  for (const char* text : {"Local", "CLAUDE", "", "hybrid ", "ollama"}) EXPECT_EQ(qb::from_word<LlmMode>(text), std::nullopt) << text;
}

}  // namespace
