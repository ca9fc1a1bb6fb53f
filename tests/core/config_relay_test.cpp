// The relay settings writer, the relay token override and local relay addresses. Python's
// tomllib reads every file the writer produces, as a TOML reader that is not ours.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.hpp"
#include "platform/error.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"
#include "testing/tomllib.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qb::core::Config;
using qb::core::save_relay_settings;
using qb::testing::ScopedEnv;
using qb::testing::TempDir;
using qb::testing::mode_of;
using qb::testing::tomllib_read;

// QUILLBARROW_HOME points at a subfolder that the fixture does not create. A test that calls
// save_relay_settings without write() first therefore also checks that the writer makes the
// folder.
class RelayWriter : public ::testing::Test {
 protected:
  RelayWriter() { env.set("QUILLBARROW_HOME", home().string()); }
  // Kept apart from the temporary folder itself, so the tests can count what lies next to
  // config.toml without meeting files of their own.
  fs::path home() const { return dir / "data"; }
  fs::path path() const { return home() / "config.toml"; }
  void write(const std::string& text) {
    fs::create_directories(home());
    qb::testing::write_file(path(), text);
  }
  std::string text() const { return qb::testing::read_file(path()); }

  TempDir dir;
  ScopedEnv env;
};

TEST_F(RelayWriter, NewFileHoldsOnlyTheSyncTable) {
  fs::path written = save_relay_settings({"https://relay.example:443"}, std::nullopt, std::nullopt);
  EXPECT_EQ(written, path());
  // The exact text is compared, so a change in the layout or the quoting shows here. A token and a
  // CA file that are not given leave no key at all, not an empty one.
  EXPECT_EQ(text(), "[sync]\nrelay = true\nrelay_urls = [ 'https://relay.example:443' ]\n");
  EXPECT_EQ(tomllib_read(path()), json::parse(R"({"sync": {"relay": true, "relay_urls": ["https://relay.example:443"]}})"));
  // tomllib shows that the file is valid TOML, and this load shows that the program's own reader
  // gets the same values back.
  Config loaded = Config::load();
  EXPECT_TRUE(loaded.sync.relay);
  EXPECT_EQ(loaded.sync.relay_urls, std::vector<std::string>{"https://relay.example:443"});
}

TEST_F(RelayWriter, OtherSettingsSurviveAndCommentsDoNot) {
  write(R"(# my settings
[llm]
mode = "local"   # no cloud
local_model = "llama"

[test]
capabilities = { "appium:udid" = "X1", list = [1, 2.5, "three"] }
when = 1979-05-27T07:32:00Z
day = 2024-01-02
text = """
two
lines"""
quote = "it's \"here\" \u00e9 \t tab"

[[extra.items]]
name = "a"

[sync]
device_name = "laptop"
relay = false
relay_urls = ["https://old.example"]
relay_token = "old-token"
relay_ca_file = "/old/ca.pem"
)");
  // Taken through tomllib before the write, so the expected result is whatever stood there with
  // the four relay keys replaced. Tables the program does not know, such as extra.items, are
  // covered without being listed.
  json before = tomllib_read(path());
  save_relay_settings({"https://a.example", "http://127.0.0.1:3340"}, std::string("new-token"),
                      fs::path("/etc/relay ca.pem"));
  // In the text above, '#' occurs in the two comments and nowhere else, so finding none means that
  // both are gone.
  EXPECT_EQ(text().find('#'), std::string::npos);

  json expected = before;
  expected["sync"]["relay"] = true;
  expected["sync"]["relay_urls"] = {"https://a.example", "http://127.0.0.1:3340"};
  expected["sync"]["relay_token"] = "new-token";
  expected["sync"]["relay_ca_file"] = "/etc/relay ca.pem";
  EXPECT_EQ(tomllib_read(path()), expected);

  Config loaded = Config::load();
  EXPECT_EQ(loaded.llm.mode, qb::core::LlmMode::local);
  EXPECT_EQ(loaded.sync.device_name, "laptop");
  EXPECT_EQ(loaded.sync.relay_token, "new-token");
  EXPECT_EQ(loaded.sync.relay_ca_file, fs::path("/etc/relay ca.pem"));
}

TEST_F(RelayWriter, DefaultAndEmptyValuesRemoveTheOwnRelayKeys) {
  struct Case {
    const char* name;
    const char* before;
    std::vector<std::string> urls;
    std::optional<std::string> token;
    std::optional<fs::path> ca_file;
    const char* sync_after;  // the [sync] table as JSON
  };
  // An empty URL list means the default: the URLs, the token and the CA file go, while relay keeps
  // the value it had, or stays absent. Giving URLs turns relay on, even where it was false, as in
  // the inline table row. Since TOML must be UTF-8, the stray byte in the CA path is written as
  // U+FFFD.
  const Case cases[] = {
      {"default after set", "[sync]\nrelay_urls = ['https://r']\nrelay_token = 't'\nrelay_ca_file = '/ca'\nrelay = true\n",
       {}, std::nullopt, std::nullopt, R"({"relay": true})"},
      {"default keeps relay off", "[sync]\nrelay = false\nrelay_urls = ['https://r']\n", {}, std::nullopt, std::nullopt,
       R"({"relay": false})"},
      {"default with no file", nullptr, {}, std::nullopt, std::nullopt, R"({})"},
      {"empty token writes none", "[sync]\nrelay_token = 'old'\n", {"https://r"}, std::string(), std::nullopt,
       R"({"relay": true, "relay_urls": ["https://r"]})"},
      {"token is not trimmed", "", {"https://r"}, std::string(" t "), std::nullopt,
       R"({"relay": true, "relay_urls": ["https://r"], "relay_token": " t "})"},
      {"no CA file removes the old one", "[sync]\nrelay_ca_file = '/old.pem'\n", {"https://r"}, std::nullopt, std::nullopt,
       R"({"relay": true, "relay_urls": ["https://r"]})"},
      {"path that is not text", "", {"https://r"}, std::nullopt, fs::path("/ca\xff.pem"),
       R"({"relay": true, "relay_urls": ["https://r"], "relay_ca_file": "/ca\ufffd.pem"})"},
      {"inline sync table", "sync = { relay = false, device_name = 'd' }\n", {"https://r"}, std::nullopt, std::nullopt,
       R"({"relay": true, "device_name": "d", "relay_urls": ["https://r"]})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home());
    // A null `before` means no file and no folder, while "" writes an empty file.
    if (row.before) write(row.before);
    save_relay_settings(row.urls, row.token, row.ca_file);
    // The whole [sync] table is compared, so a leftover key fails the row. The empty object stands
    // in when the file has no such table.
    EXPECT_EQ(tomllib_read(path()).value("sync", json::object()), json::parse(row.sync_after)) << text();
  }
}

TEST_F(RelayWriter, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* before;
    const char* message;
  };
  const Case cases[] = {
      {"sync = 5\n", "[sync] in config.toml is not a table"},
      {"sync = \"relays\"\n", "[sync] in config.toml is not a table"},
      {"[sync\nrelay = true\n", nullptr},  // "parsing {path}"
      {"[sync]\nrelay = true\nrelay = false\n", nullptr},
      {"[llm]\nmode = \"\xff\"\n", nullptr},  // "reading {path}"
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.before);
    write(row.before);
    try {
      save_relay_settings({"https://r"}, std::string("secret-token"), std::nullopt);
      ADD_FAILURE() << "written";
    } catch (const qb::Error& e) {
      // A null message stands for one that holds the path, which is known only at run time. The
      // \xff byte picks "reading", as bytes that are not UTF-8 fail before parsing; the other null
      // rows are broken TOML and give "parsing". Exact equality also keeps the token passed above
      // out of the message.
      std::string expected = row.message ? row.message
                             : std::string(row.before).find('\xff') != std::string::npos ? "reading " + path().string()
                                                                                         : "parsing " + path().string();
      EXPECT_EQ(e.message(), expected);
    }
    EXPECT_EQ(text(), row.before);
  }
  // The folder is not cleared between the rows, so a temporary file left by any of the refusals
  // would be counted here.
  size_t files = 0;
  for (auto it = fs::directory_iterator(home()); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 1u) << "only config.toml is there";
}

TEST_F(RelayWriter, FileIsReplacedAndItsModeOnlyEverNarrowed) {
  struct Case {
    std::optional<unsigned> before;  // mode of an existing file
    std::optional<std::string> token;
    unsigned after;
  };
  // Fixed so that a new file gets 0666 & ~022 = 0644 on every machine. The old mask is put back
  // before the first ASSERT below, so an early return cannot leave this one in force.
  const mode_t mask = ::umask(022);
  // With a token, an existing file ends with its old mode AND 0600: 0644 becomes 0600 and 0400
  // stays 0400. Without one the old mode is kept as it is, even where the group may write.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0644},  // a new file: the usual mode
      {std::nullopt, "token", 0600},       // a new file with a token: owner only
      {0644, "token", 0600},
      {0640, std::nullopt, 0640},
      {0604, std::nullopt, 0604},
      {0400, "token", 0400},  // never widened, not even for its owner
      {0660, "", 0660},       // an empty token is no token
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.after);
    fs::remove_all(home());
    if (row.before) {
      write("[llm]\nmode = 'local'\n");
      ::chmod(path().c_str(), *row.before);
    }
    save_relay_settings({"https://r"}, row.token, std::nullopt);
    EXPECT_EQ(mode_of(path()), row.after);
  }
  ::umask(mask);
  // Replaced, not rewritten in place: a reader holding the old file keeps the old content.
  write("[llm]\nmode = 'local'\n");
  struct stat old_st;
  ASSERT_EQ(::stat(path().c_str(), &old_st), 0);
  save_relay_settings({"https://r"}, std::nullopt, std::nullopt);
  struct stat new_st;
  ASSERT_EQ(::stat(path().c_str(), &new_st), 0);
  // Writing in place would have kept the inode number. A different one shows that a new file took
  // over the name.
  EXPECT_NE(old_st.st_ino, new_st.st_ino);
  size_t files = 0;
  for (auto it = fs::directory_iterator(home()); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left";
}

TEST_F(RelayWriter, LinkedConfigStaysALink) {
  fs::create_directories(home());
  // The target lies in another folder. Replacing path() itself would turn the link into a plain
  // file and leave the linked settings without the change, so the writer has to follow the link
  // first.
  fs::path real = dir / "dotfiles" / "qb.toml";
  fs::create_directories(real.parent_path());
  qb::testing::write_file(real, "[llm]\nmode = 'claude'\n");
  fs::create_symlink(real, path());
  save_relay_settings({"https://r"}, std::nullopt, std::nullopt);
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(tomllib_read(real), json::parse(R"({"llm": {"mode": "claude"}, "sync": {"relay": true, "relay_urls": ["https://r"]}})"));
}

TEST(RelayToken, EnvironmentOverridesConfiguredToken) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> configured;
    std::optional<std::string> expected;
  };
  // The variable wins when it is set, not empty and valid text; otherwise the configured token
  // counts, unless it is empty too. Neither is trimmed, so " env " keeps its spaces.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "cfg", "cfg"},
      {std::nullopt, "", std::nullopt},
      {"", "cfg", "cfg"},  // an empty variable leaves the configured token in force
      {" env ", "cfg", " env "},
      {"env", std::nullopt, "env"},
      {"\xff", "cfg", "cfg"},  // not text: falls through
  };
  for (const auto& row : cases) {
    ScopedEnv env;
    env.set("QUILLBARROW_RELAY_TOKEN", row.env);
    qb::core::SyncConfig sync;
    sync.relay_token = row.configured;
    EXPECT_EQ(qb::core::relay_token_override(sync), row.expected) << row.env.value_or("(unset)");
  }
}

TEST(RelayToken, RedactedFormNeverHoldsTheWholeToken) {
  for (std::string token : {"", "a", "short-token", "0123456789abcdef", "a-very-long-relay-token-value-xyz"}) {
    std::string shown = qb::core::redact_token(token);
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(shown.rfind("****", 0), 0u) << shown;
    // An empty token is skipped because find("") succeeds on any string.
    if (!token.empty()) { EXPECT_EQ(shown.find(token), std::string::npos) << shown; }
  }
  // A long token shows its last four characters, enough to tell two tokens apart. The loop above
  // leaves open how much of a short one is shown.
  EXPECT_EQ(qb::core::redact_token("a-very-long-relay-token-value-xyz"), "****-xyz");
}

TEST(LocalAddr, LoopbackHostsGiveLocalAddresses) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;  // nothing: not this computer
  };
  const Case cases[] = {
      {"localhost", 3340},
      {"ws://localhost", 3340},
      {"localhost:abc", 3340},
      {"[::1]", 3340},
      {"[::1]:9000", 9000},
      {"http://127.0.0.1:8080/", 8080},
      {"localhost:+8080", 8080},
      {"localhost:0", 0},
      {"localhost:65535", 65535},
      {"localhost:65536", 3340},
      {"localhost.:99999", 3340},
      {"localhost:00080", 80},
      {"localhost:-1", 3340},
      {"http://localhost://other:81", 81},
      {"LOCALHOST:80", std::nullopt},
      {"server:80", std::nullopt},
      {"127.0.0.2:80", std::nullopt},
      {"::1", std::nullopt},  // unbracketed: the host ends at the first colon
      {"", std::nullopt},
      {"localhost.example:80", std::nullopt},
  };
  for (const auto& row : cases) {
    auto addr = qb::core::parse_local_addr(row.text);
    EXPECT_EQ(addr.has_value(), row.port.has_value()) << row.text;
    // The two functions must agree on each row, or a host could count as local and still have no
    // local address.
    EXPECT_EQ(qb::core::is_loopback_host(row.text), row.port.has_value()) << row.text;
    if (addr && row.port) {
      EXPECT_EQ(addr->to_string(), "127.0.0.1:" + std::to_string(*row.port)) << row.text;
    }
  }
}

}  // namespace
