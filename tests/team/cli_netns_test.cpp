// `qb team` run by three devices, each a `qb` with its own data folder in a network namespace of
// its own that reaches nothing but an HTTPS relay of ours (its CA trusted through
// sync.relay_ca_file, entered with sync.relay_token): invites and joins, a learning reaching every
// teammate, and a removed teammate shut out, all through the relay.
// Needs the right to create namespaces (root or CAP_SYS_ADMIN); skipped otherwise.
#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "sync/sync_testing.hpp"
#include "testing/netns.hpp"
#include "testing/poll.hpp"

namespace qb::team {
namespace {

using qb::sync::testing::Background;
using qb::sync::testing::Device;
namespace fs = std::filesystem;

std::string team_cli_link(const std::string& out) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("\n  (qb://team/[A-Za-z0-9_-]+)\n"))) << out;
  return m[1].str();
}

// How often `text` occurs in `in`.
size_t team_cli_count(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

class TeamCliNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto first = ns_.try_add("qbtcli_a", why);
    if (!first) GTEST_SKIP() << "cannot create network namespaces here: " << why;
    spaces_[0] = *first;
    spaces_[1] = ns_.add("qbtcli_b");
    spaces_[2] = ns_.add("qbtcli_c");
    const std::string nr = ns_.add("qbtcli_r");
    const std::string bridge = "qcbr" + ns_.tag();
    ns_.ip_in(nr, {"link", "add", bridge, "type", "bridge"});
    ns_.ip_in(nr, {"addr", "add", "10.206.0.1/24", "dev", bridge});
    ns_.ip_in(nr, {"link", "set", bridge, "up"});
    // Every port isolated: each device reaches the relay and no other device.
    for (const auto& [side, ifname, port, addr] : {std::tuple{spaces_[0], "qca", "qcra", "10.206.0.2/24"},
                                                   std::tuple{spaces_[1], "qcb", "qcrb", "10.206.0.3/24"},
                                                   std::tuple{spaces_[2], "qcc", "qcrc", "10.206.0.4/24"}}) {
      const std::string port_name = ns_.veth(side, ifname, addr, nr, port);
      ns_.ip_in(nr, {"link", "set", port_name, "master", bridge});
      if (!testing::NetNamespaces::run_ip(
              {"-n", nr, "link", "set", "dev", port_name, "type", "bridge_slave", "isolated", "on"}, &why))
        GTEST_SKIP() << "bridge ports cannot be isolated here: " << why;
    }
    if (!testing::make_test_certificates(certs_.path(), "relay", {"IP:10.206.0.1"}))
      GTEST_SKIP() << "the openssl tool could not make certificates";
    std::vector<std::string> argv = testing::NetNamespaces::exec_in(nr);
    argv.insert(argv.end(), {QB_TEST_RELAY, "10.206.0.1", (certs_.path() / "relay.pem").string(),
                             (certs_.path() / "relay.key").string(), "cli-token"});
    relay_ = std::make_unique<Background>(argv, std::map<std::string, std::string>{});
    ASSERT_TRUE(relay_->wait_for("clients 0\n")) << relay_->err();
    url_ = relay_->out().substr(4, relay_->out().find('\n') - 4);
    ASSERT_EQ(url_.rfind("https://10.206.0.1:", 0), 0u) << url_;
  }
  void TearDown() override {
    if (relay_) relay_->stop(SIGTERM);
  }

  // The device `name` in namespace `index`, whose [sync] settings reach the relay.
  std::unique_ptr<Device> device(const std::string& name, int index) const {
    auto d = std::make_unique<Device>(name, "relay_urls = [\"" + url_ + "\"]\nrelay_token = \"cli-token\"\n"
                                                "relay_ca_file = \"" + (certs_.path() / "ca.pem").string() + "\"\n");
    d->launcher = testing::NetNamespaces::exec_in(spaces_[index]);
    return d;
  }
  static testing::ProcessResult run(const Device& d, const std::vector<std::string>& args) {
    testing::ProcessOptions o;
    o.timeout_seconds = 120;
    o.env.emplace("USER", d.name());
    return d.qb(args, o);
  }
  // `qb team invite` on `admin` until `name` has joined with `qb team join` on `joiner`.
  void invite_and_join(const Device& admin, const Device& joiner, const std::string& name) {
    Background invite(admin, {"team", "invite"});
    ASSERT_TRUE(invite.wait_for("Waiting for them to join", std::chrono::seconds(60))) << invite.out() << invite.err();
    auto joined = run(joiner, {"team", "join", team_cli_link(invite.out()), "--as", name});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.out, "✓ Joined Crew: 0 learning(s) received.\n");
    ASSERT_TRUE(invite.wait_for("✓ " + name + " joined Crew.\n")) << invite.out() << invite.err();
    EXPECT_TRUE(testing::poll_until([&] { return invite.ended(); }, std::chrono::seconds(10)));
    EXPECT_EQ(invite.stop(), 0) << invite.err();
  }
  // `qb team listen` on `d`, once it is reachable through the relay.
  std::unique_ptr<Background> listen(const Device& d) {
    const size_t before = team_cli_count(relay_->out(), "clients ");
    auto l = std::make_unique<Background>(d, std::vector<std::string>{"team", "listen"});
    EXPECT_TRUE(l->wait_for("Ctrl-C to stop.\n", std::chrono::seconds(60))) << l->err();
    EXPECT_TRUE(testing::poll_until([&] { return team_cli_count(relay_->out(), "clients ") != before; }, std::chrono::seconds(10)));
    return l;
  }

  testing::NetNamespaces ns_;
  std::string spaces_[3];
  testing::TempDir certs_;
  std::unique_ptr<Background> relay_;
  std::string url_;
};

TEST_F(TeamCliNetns, ThreeDevicesBehindTheRelayJoinShareAndShutOutARemovedOne) {
  auto a = device("ann", 0), b = device("bob", 1), c = device("cid", 2);
  auto created = run(*a, {"team", "create", "Crew", "--as", "Ann"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex("\\(([0-9a-f-]{36})\\)"))) << created.out;
  const std::string team = m[1].str();
  EXPECT_EQ(created.out, "Created Crew (" + team + "). You are its admin.\nInvite teammates with `qb team invite`.\n");
  ASSERT_NO_FATAL_FAILURE(invite_and_join(*a, *b, "Bob"));
  ASSERT_NO_FATAL_FAILURE(invite_and_join(*a, *c, "Cid"));

  // Ann's learning reaches Bob, then Cid. Bob heard of Cid only in that sync, so Cid hears of
  // the learning from both.
  auto recorded = run(*a, {"memory", "record", "run the migrations before seeding", "--space", "team"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  {
    auto ann = listen(*a);
    auto synced = run(*b, {"team", "sync"});
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(synced.out, "✓ Ann (Crew): 1 received, 0 sent\n");
    auto bob = listen(*b);
    auto cid = run(*c, {"team", "sync"});
    EXPECT_EQ(cid.status, 0) << cid.err;
    EXPECT_EQ(cid.out, "✓ Ann (Crew): 1 received, 0 sent\n✓ Bob (Crew): 0 received, 0 sent\n");
    // Ctrl-C ends a listen normally, with nothing more printed.
    EXPECT_EQ(ann->stop(), 0) << ann->err();
    EXPECT_EQ(bob->stop(), 0) << bob->err();
    EXPECT_EQ(ann->out(), "Listening for teammates as " + a->id() + ". Ctrl-C to stop.\n");
  }

  // Ann removes Cid; Bob hears of it from Ann. Cid is then refused by both.
  auto removed = run(*a, {"team", "remove", "cid"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  {
    auto ann = listen(*a);
    // Bob takes the removal from Ann; Cid, still on the list Bob started from, is away.
    auto synced = run(*b, {"team", "sync"});
    EXPECT_TRUE(std::regex_match(synced.out, std::regex("✓ Ann \\(Crew\\): 0 received, 0 sent\n"
                                                        "✗ [^\n]+ \\(Crew\\): could not reach the teammate: [^\n]+\n")))
        << synced.out;
    EXPECT_EQ(synced.status, 1);
    auto bob = listen(*b);
    auto refused = run(*c, {"team", "sync"});
    EXPECT_EQ(refused.status, 1) << refused.err;  // a teammate failed
    EXPECT_EQ(refused.out, "✗ Ann (Crew): you are not a member of this team\n"
                           "✗ Bob (Crew): you are not a member of this team\n");
    EXPECT_EQ(ann->stop(), 0);
    EXPECT_EQ(bob->stop(), 0);
  }
  auto listed = run(*b, {"team", "list"});
  EXPECT_TRUE(std::regex_match(listed.out, std::regex("Crew \\(member\\)  " + team +
                                                      "\n  Ann                  admin   synced [0-9TZ:-]{20}\n"
                                                      "  Bob                  member  you\n")))
      << listed.out;
}

}  // namespace
}  // namespace qb::team
