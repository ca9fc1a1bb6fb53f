// Three team devices, each a process with its own data folder in a network namespace of its own:
// A and B reach each other directly, C reaches nobody but our relay. A creates the team, B joins
// directly, C through the relay; learnings and a collection reach all three and C fetches a file
// from A through the relay. Then A removes C, and once B holds the removal C is refused by both.
// Needs the right to create namespaces (root or CAP_SYS_ADMIN); skipped otherwise.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <tuple>

#include "platform/crypto/hash.hpp"
#include "testing/line_process.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;

class TeamScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto first = ns_.try_add("qbteam_a", why);
    if (!first) GTEST_SKIP() << "cannot create network namespaces here: " << why;
    na_ = *first;
    nb_ = ns_.add("qbteam_b");
    nc_ = ns_.add("qbteam_c");
    const std::string nr = ns_.add("qbteam_r");
    // Every port isolated: each device reaches the relay and no other device over the bridge.
    if (!ns_.isolated_bridge(nr, "qtbr", "10.204.0.1/24",
                             {{na_, "qta", "qtra", "10.204.0.2/24"},
                              {nb_, "qtb", "qtrb", "10.204.0.3/24"},
                              {nc_, "qtc", "qtrc", "10.204.0.4/24"}},
                             why))
      GTEST_SKIP() << "bridge ports cannot be isolated here: " << why;
    // A and B have a direct link of their own.
    ns_.veth(na_, "qtab", "10.205.0.1/30", nb_, "qtba", "10.205.0.2/30");

    if (!testing::make_test_certificates(certs_.path(), "relay", {"IP:10.204.0.1"}))
      GTEST_SKIP() << "the openssl tool could not make certificates";
    std::vector<std::string> argv = testing::NetNamespaces::exec_in(nr);
    argv.insert(argv.end(), {QB_TEST_RELAY, "10.204.0.1", (certs_.path() / "relay.pem").string(),
                             (certs_.path() / "relay.key").string(), "team-token"});
    relay_ = std::make_unique<testing::LineProcess>(argv, std::map<std::string, std::string>{});
    const std::string started = relay_->until("clients 0\n", std::chrono::seconds(20));
    ASSERT_EQ(started.rfind("url https://10.204.0.1:", 0), 0u) << started;
    relay_url_ = started.substr(4, started.find('\n') - 4);
  }

  std::unique_ptr<testing::LineProcess> device(const std::string& ns, const std::string& name) {
    const fs::path data = dirs_.path() / name;
    fs::create_directories(data / "home");
    std::vector<std::string> argv = testing::NetNamespaces::exec_in(ns);
    argv.insert(argv.end(), {QB_TEST_TEAM_DEVICE, data.string()});
    auto d = std::make_unique<testing::LineProcess>(
        argv, std::map<std::string, std::string>{{"TEAM_DEVICE_RELAY_URL", relay_url_},
                                                 {"TEAM_DEVICE_RELAY_TOKEN", "team-token"},
                                                 {"TEAM_DEVICE_RELAY_CA", (certs_.path() / "ca.pem").string()},
                                                 {"QB_MEMORY_HOME", (data / "memory").string()},
                                                 {"HOME", (data / "home").string()},
                                                 {"QUILLBARROW_HOME", data.string()}});
    EXPECT_EQ(d->answer(), "ready\n") << name;
    return d;
  }

  testing::NetNamespaces ns_;
  std::string na_, nb_, nc_;
  testing::TempDir certs_, dirs_;
  std::unique_ptr<testing::LineProcess> relay_;
  std::string relay_url_;
};

nlohmann::json scenario_team_file(testing::LineProcess& d, const std::string& team) {
  return nlohmann::json::parse(d.ask("file " + team));
}

TEST_F(TeamScenario, ThreeDevicesOneBehindTheRelayShareThenTheRemovedOneIsShutOut) {
  auto a = device(na_, "a"), b = device(nb_, "b"), c = device(nc_, "c");
  const std::string team = a->ask_line("create Crew Ann");
  ASSERT_EQ(team.size(), 36u) << team;
  const std::string cid = c->ask_line("id");
  const std::string learned = a->ask_line("learn run the migrations before seeding");
  const fs::path docs = dirs_.path() / "a" / "docs";
  const std::string guide = "How the harbour deploy works.\n";
  testing::write_file(docs / "guide.md", guide);
  EXPECT_EQ(a->ask_line("add " + docs.string() + " docs"), "docs 1");

  // B joins over the direct link, C over the relay only.
  EXPECT_EQ(b->ask_line("join " + a->ask_line("invite " + team) + " Bob"), "joined through " + a->ask_line("id"));
  EXPECT_EQ(c->ask_line("join " + a->ask_line("invite " + team) + " Cat"), "joined through " + a->ask_line("id"));
  for (auto* d : {b.get(), c.get(), a.get()}) {
    const std::string out = d->ask("sync " + team);
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
  // Teammates store a learning under its signer's name in the log.
  EXPECT_EQ(a->ask("learnings"), "device: run the migrations before seeding\n");
  for (auto* d : {b.get(), c.get()}) EXPECT_EQ(d->ask("learnings"), "Ann: run the migrations before seeding\n");
  EXPECT_EQ(a->ask("collections"), "docs me 1\n");
  for (auto* d : {b.get(), c.get()}) EXPECT_EQ(d->ask("collections"), "docs Ann 1\n");
  const auto file_a = scenario_team_file(*a, team);
  EXPECT_EQ(scenario_team_file(*b, team)["keys"], file_a["keys"]);
  EXPECT_EQ(scenario_team_file(*c, team)["keys"], file_a["keys"]);
  EXPECT_EQ(c->ask_line("fetch " + sha256_hex(guide)), "bytes " + std::to_string(guide.size()) + " " + sha256_hex(guide));

  // A removes C; B takes the removal from A.
  EXPECT_EQ(a->ask_line("remove " + team + " " + cid), "removed");
  EXPECT_EQ(b->ask("sync " + team).find(a->ask_line("id") + " ok"), 0u);
  const std::string kept_a = a->ask("file " + team), kept_b = b->ask("file " + team);
  c->ask_line("learn a learning after the removal");
  a->ask_line("learn only for the remaining members");
  const std::string refused = c->ask("sync " + team);
  EXPECT_NE(refused.find("error"), std::string::npos) << refused;
  EXPECT_EQ(refused.find(" ok "), std::string::npos) << refused;
  EXPECT_EQ(c->ask_line("fetch " + sha256_hex("How the harbour deploy works, later.\n")).rfind("error", 0), 0u);
  EXPECT_EQ(c->ask("learnings"), "Ann: run the migrations before seeding\ndevice: a learning after the removal\n");
  EXPECT_EQ(a->ask("file " + team), kept_a);
  EXPECT_EQ(b->ask("file " + team), kept_b);
  EXPECT_EQ(a->ask("learnings"),
            "device: only for the remaining members\ndevice: run the migrations before seeding\n");
  EXPECT_EQ(b->ask("learnings"), "Ann: run the migrations before seeding\n");
}

}  // namespace
}  // namespace qb::team
