#include "team/team_file.hpp"

#include <gtest/gtest.h>

#include "testing/errors.hpp"

namespace qb::team {
namespace {

using testing::error_of;

constexpr std::string_view kFileOnlyLog = R"({"log":{"team":"t-1","entries":[]}})";

TEST(TeamFileRecord, OnlyALogReadsWithDefaultsAndWritesEveryKey) {
  const TeamFile file = read_team_file(kFileOnlyLog);
  EXPECT_EQ(file.log.team, "t-1");
  EXPECT_TRUE(file.addrs.empty() && file.peers.empty() && file.keys.empty() && file.projects.empty());
  EXPECT_FALSE(file.backup);
  EXPECT_EQ(write_team_file(file),
            "{\n  \"log\": {\n    \"team\": \"t-1\",\n    \"entries\": []\n  },\n  \"addrs\": {},\n  \"peers\": {},\n"
            "  \"keys\": {},\n  \"projects\": {},\n  \"backup\": null\n}");
  // The array forms say the same.
  EXPECT_EQ(read_team_file(R"([["t-1",[]]])"), file);
  EXPECT_EQ(read_team_file(R"({"log":["t-1",[]],"backup":null,"other":{"x":[1,2]}} )" "\n"), file);
}

TEST(TeamFileRecord, AFullFileRoundTripsByteForByte) {
  TeamFile file;
  file.log.team = "t-1";
  file.log.entries.push_back(Entry{"t-1", "t-1", "2025-03-04T05:06:07Z", "bb", {}, CreateOp{"Crew", "Ann"}, "s"});
  const p2p::EndpointId id = p2p::SecretKey::generate().public_key();
  p2p::EndpointAddr addr{id, {"https://relay.example/"}, {p2p::parse_socket_addr("[::1]:4433")}, {{7, {1, 2}}}};
  file.addrs["m-b"] = addr;
  file.addrs["m-a"] = p2p::EndpointAddr{id, {}, {}, {}};
  file.peers["m-a"] = PeerStatus{"2025-03-04T05:06:07Z", std::nullopt};
  file.peers["m-b"] = PeerStatus{std::nullopt, "dial failed: timed out"};
  file.keys["k-1"] = BackupKey{"key", "2025-03-04T05:06:07Z", {"x", "y"}, 3};
  file.projects["m-a"] = {"p2", "p1"};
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
       "invalid endpoint id: expected 64 hex digits or 52 base32 characters, got 2 characters at line 1 column 29"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {std::string(kFileOnlyLog) + "x", "trailing characters at line 1 column 36"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { read_team_file(c.json); }), c.error) << c.json;
}

}  // namespace
}  // namespace qb::team
