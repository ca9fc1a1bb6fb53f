/*
 * Fixes the stored form of a team file: what the reader accepts, what the writer produces and the
 * wording and column of each parse error. Reading is looser than writing, since objects,
 * positional arrays, missing fields and unknown keys can all be taken in, while output has one
 * layout with every key present. Most tests therefore read a loose form and compare the resulting
 * value or the text written from it. Endpoint addresses are also driven directly through the
 * cursor and writer, because they have ordering rules of their own.
 */
#include "team/team_file.hpp"

#include <gtest/gtest.h>

#include "testing/errors.hpp"

namespace qb::team {
namespace {

using testing::error_of;

// The smallest input used here that reads successfully. It is 35 characters long, which the
// trailing-character case further down relies on: an added "x" is reported at column 36.
constexpr std::string_view kFileOnlyLog = R"({"log":{"team":"t-1","entries":[]}})";

TEST(TeamFileRecord, OnlyALogReadsWithDefaultsAndWritesEveryKey) {
  const TeamFile file = read_team_file(kFileOnlyLog);
  EXPECT_EQ(file.log.team, "t-1");
  EXPECT_TRUE(file.addrs.empty() && file.peers.empty() && file.keys.empty() && file.projects.empty());
  EXPECT_FALSE(file.backup);
  // The keys follow a fixed field order, not byte order: `log` comes before `addrs` and `backup`
  // comes last.
  EXPECT_EQ(write_team_file(file),
            "{\n  \"log\": {\n    \"team\": \"t-1\",\n    \"entries\": []\n  },\n  \"addrs\": {},\n  \"peers\": {},\n"
            "  \"keys\": {},\n  \"projects\": {},\n  \"backup\": null\n}");
  // The array forms say the same.
  EXPECT_EQ(read_team_file(R"([["t-1",[]]])"), file);
  // An unknown key is skipped with its nested value, an explicit null backup equals a missing one,
  // and whitespace after the closing brace is accepted.
  EXPECT_EQ(read_team_file(R"({"log":["t-1",[]],"backup":null,"other":{"x":[1,2]}} )" "\n"), file);
}

TEST(TeamFileRecord, AFullFileRoundTripsByteForByte) {
  TeamFile file;
  file.log.team = "t-1";
  file.log.entries.push_back(Entry{"t-1", "t-1", "2025-03-04T05:06:07Z", "bb", {}, CreateOp{"Crew", "Ann"}, "s"});
  // The key is generated anew on each run, so the full text can't be a literal. The test compares
  // two writes with each other and checks only fixed fragments.
  const p2p::EndpointId id = p2p::SecretKey::generate().public_key();
  p2p::EndpointAddr addr{id, {"https://relay.example/"}, {p2p::parse_socket_addr("[::1]:4433")}, {{7, {1, 2}}}};
  // "m-b" goes in before "m-a" so that the later position check proves the output is sorted by key
  // and does not follow insertion order.
  file.addrs["m-b"] = addr;
  file.addrs["m-a"] = p2p::EndpointAddr{id, {}, {}, {}};
  file.peers["m-a"] = PeerStatus{"2025-03-04T05:06:07Z", std::nullopt};
  file.peers["m-b"] = PeerStatus{std::nullopt, "dial failed: timed out"};
  file.keys["k-1"] = BackupKey{"key", "2025-03-04T05:06:07Z", {"x", "y"}, 3};
  file.projects["m-a"] = {"p2", "p1"};
  // An empty project set must survive as an entry of its own; if the writer dropped it, `back`
  // would differ from `file`.
  file.projects["m-b"] = {};
  file.backup = BackupConf{"/backups/crew", "2025-03-04T05:06:07Z", std::nullopt, "d"};
  const std::string text = write_team_file(file);
  const TeamFile back = read_team_file(text);
  EXPECT_EQ(back, file);
  EXPECT_EQ(write_team_file(back), text);
  EXPECT_LT(text.find("\"m-a\""), text.find("\"m-b\""));
  EXPECT_NE(text.find("  \"backup\": {\n    \"dir\": \"/backups/crew\",\n    \"last_at\": \"2025-03-04T05:06:07Z\",\n"
                      "    \"last_error\": null,\n    \"last_digest\": \"d\"\n  }\n}"),
            std::string::npos)
      << text;
}

// A repeated map key replaces the whole earlier value and does not merge with it: the second "m"
// is empty, so the "old" error is gone. This differs from a repeated struct field such as `peers`,
// which is an error.
TEST(TeamFileRecord, MapsKeepTheLaterValueAndSetsDropRepeats) {
  const TeamFile file = read_team_file(
      R"({"log":{"team":"t","entries":[]},"peers":{"m":{"last_error":"old"},"m":{}},)"
      R"("projects":{"m":["b","a","b"]}})");
  EXPECT_EQ(file.peers.at("m"), PeerStatus{});
  EXPECT_EQ(file.projects.at("m"), (std::set<std::string>{"a", "b"}));
  const std::string text = write_team_file(file);
  EXPECT_NE(text.find("\"m\": {\n      \"last_sync_at\": null,\n      \"last_error\": null\n    }"), std::string::npos);
  EXPECT_NE(text.find("\"m\": [\n      \"a\",\n      \"b\"\n    ]"), std::string::npos);
}

TEST(TeamFileRecord, BadFilesFailWithTheReadersMessage) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Columns count from 1 and depend on the kind of error. A missing field is reported at the
  // closing brace: in the first case that is character 12. A wrong type is reported at the end of
  // the value, so null in columns 8 to 11 gives 11. A duplicate field is reported at the colon
  // after the second key, column 35. Text that reads as a string but fails conversion is reported
  // just before it: "zz" starts at column 36, giving 35.
  const std::vector<Case> cases = {
      {R"({"addrs":{}})", "missing field `log` at line 1 column 12"},
      {R"({"log":null})", "invalid type: null, expected struct Log at line 1 column 11"},
      {R"({"log":{"entries":[]}})", "missing field `team` at line 1 column 21"},
      {R"({"log":{"team":"t"}})", "missing field `entries` at line 1 column 19"},
      {R"({"log":["t",[]],"addrs":null})", "invalid type: null, expected a map at line 1 column 28"},
      {R"({"log":["t",[]],"peers":{},"peers":{}})", "duplicate field `peers` at line 1 column 35"},
      {R"({"log":["t",[]],"projects":{"m":null}})", "invalid type: null, expected a sequence at line 1 column 36"},
      {R"({"log":["t",[]],"peers":{"m":["x"]}})", "invalid length 1, expected struct PeerStatus with 2 elements at "
                                                  "line 1 column 34"},
      {R"({"log":["t"]})", "invalid length 1, expected struct Log with 2 elements at line 1 column 12"},
      {R"([])", "invalid length 0, expected struct TeamFile with 6 elements at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct TeamFile at line 1 column 3"},
      {R"({"log":["t",[]],"addrs":{"m":{"id":"zz","addrs":[]}}})",
       "invalid endpoint id: expected 64 hex digits or 52 base32 characters, got 2 characters at line 1 column 35"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {std::string(kFileOnlyLog) + "x", "trailing characters at line 1 column 36"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { read_team_file(c.json); }), c.error) << c.json;
}

TEST(TeamFileRecord, EndpointAddressesAreSetsInOneOrder) {
  // The text form is 64 characters, and the columns below depend on it: 7 characters before the
  // id, 64 for it and a closing quote make 72, so the brace that ends the object is column 73.
  const std::string id = p2p::SecretKey::generate().public_key().to_string();
  const std::string long_data = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]";  // 31 bytes
  // Mixes the accepted spellings on purpose: an unknown `extra` key, custom addresses as object or
  // array, fields in either order, and data as a string or a list of bytes. The entries are out of
  // order and one relay is repeated.
  const std::string json =
      R"({"id":")" + id + R"(","extra":[{}],"addrs":[{"Custom":{"id":2,"data":[]}},{"Ip":"[::1]:5"},)"
      R"({"Custom":[1,)" + long_data + R"(]},{"Custom":{"data":"ab","id":1}},{"Ip":"10.0.0.2:7"},)"
      R"({"Relay":"https://b/"},{"Ip":"10.0.0.1:9"},{"Relay":"https://a/"},{"Relay":"https://b/"}]})";
  JsonCursor c(json);
  const p2p::EndpointAddr addr = read_endpoint_addr(c);
  EXPECT_EQ(addr.relay_urls, (std::vector<std::string>{"https://a/", "https://b/"}));
  ASSERT_EQ(addr.ip_addrs.size(), 3u);
  EXPECT_EQ(p2p::socket_addr_text(addr.ip_addrs[0]), "10.0.0.1:9");
  EXPECT_EQ(p2p::socket_addr_text(addr.ip_addrs[2]), "[::1]:5");
  ASSERT_EQ(addr.custom_addrs.size(), 3u);
  // Short data sorts ahead of long data under the same id. Comparing bytes alone would reverse
  // these two, since 1 is less than 'a', which is 97. The id still decides first, so id 2 comes
  // last despite its empty data.
  EXPECT_EQ(addr.custom_addrs[0], (p2p::CustomAddr{1, {'a', 'b'}}));
  EXPECT_EQ(addr.custom_addrs[1].data.size(), 31u);
  EXPECT_EQ(addr.custom_addrs[2], (p2p::CustomAddr{2, {}}));
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  write_endpoint_addr(w, addr);
  // Reading the compact output back must give an equal address, so the writer has to emit a form
  // that the reader takes.
  JsonCursor again(out);
  EXPECT_EQ(read_endpoint_addr(again), addr);

  struct Case {
    std::string json;
    std::string error;
  };
  // An unknown variant is reported at the colon after its name, column 89. The byte 256 is
  // reported at the bracket before it, column 108, because the range check fails after the number
  // has been parsed as an integer.
  const std::vector<Case> cases = {
      {R"({"addrs":[]})", "missing field `id` at line 1 column 12"},
      {R"({"id":")" + id + R"("})", "missing field `addrs` at line 1 column 73"},
      {R"({"id":")" + id + R"(","addrs":[{"Tcp":"x"}]})", "unknown variant `Tcp`, expected one of `Relay`, `Ip`, "
                                                          "`Custom` at line 1 column 89"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"host:5"}]})", "invalid socket address syntax at line 1 column 88"},
      {R"({"id":")" + id + R"(","addrs":[{"Custom":{"id":1,"data":[256]}}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 108"},
      {R"({"id":")" + id + R"(","addrs":null})", "invalid type: null, expected a sequence at line 1 column 85"},
      {"[\"" + id + "\"]", "invalid length 1, expected struct EndpointAddr with 2 elements at line 1 column 68"},
  };
  for (const Case& k : cases) {
    JsonCursor bad(k.json);
    EXPECT_EQ(error_of([&] { read_endpoint_addr(bad); }), k.error) << k.json;
  }
}

}  // namespace
}  // namespace qb::team
