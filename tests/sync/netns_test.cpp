// Two devices in network namespaces of their own that reach only an HTTPS relay of ours (its CA
// trusted through sync.relay_ca_file, entered with sync.relay_token): pairing and sync run
// through it.
// Needs the right to create namespaces (root or CAP_SYS_ADMIN); skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "sync/invite.hpp"
#include "sync/sync_testing.hpp"
#include "testing/netns.hpp"

namespace qb::sync::testing {
namespace {

// Two device namespaces and the relay's. The relay's namespace holds a bridge whose ports may not
// talk to each other (isolated): each device reaches the relay's address and nothing else. The
// relay serves HTTPS with a certificate for its address from a CA of our own.
class SyncNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto first = ns_.try_add("qbsync_a", why);
    if (!first) GTEST_SKIP() << "cannot create network namespaces here: " << why;
    na_ = *first;
    nb_ = ns_.add("qbsync_b");
    const std::string nr = ns_.add("qbsync_r");
    if (!ns_.isolated_bridge(nr, "qbbr", "10.203.0.1/24",
                             {{na_, "qsa", "qsra", "10.203.0.2/24"}, {nb_, "qsb", "qsrb", "10.203.0.3/24"}}, why))
      GTEST_SKIP() << "bridge ports cannot be isolated here: " << why;

    if (!qb::testing::make_test_certificates(certs_.path(), "relay", {"IP:10.203.0.1"}))
      GTEST_SKIP() << "the openssl tool could not make certificates";

    std::vector<std::string> argv = qb::testing::NetNamespaces::exec_in(nr);
    argv.insert(argv.end(), {QB_TEST_RELAY, "10.203.0.1", (certs_.path() / "relay.pem").string(),
                             (certs_.path() / "relay.key").string(), "ns-token"});
    relay_ = std::make_unique<Background>(argv, std::map<std::string, std::string>{});
    ASSERT_TRUE(relay_->wait_for("clients 0\n")) << relay_->err();
    url_ = relay_->out().substr(4, relay_->out().find('\n') - 4);
    ASSERT_EQ(url_.rfind("https://10.203.0.1:", 0), 0u) << url_;
  }
  void TearDown() override {
    if (relay_) relay_->stop(SIGTERM);
  }

  // [sync] lines that reach our relay: its URL, its CA and, unless told otherwise, its token.
  std::string relay_config(bool with_token = true) const {
    return "relay_urls = [\"" + url_ + "\"]\n" + (with_token ? "relay_token = \"ns-token\"\n" : "") +
           "relay_ca_file = \"" + (certs_.path() / "ca.pem").string() + "\"\n";
  }
  // alpha in the first device namespace, beta in the second.
  void place(Device& a, Device& b) const {
    a.launcher = qb::testing::NetNamespaces::exec_in(na_);
    b.launcher = qb::testing::NetNamespaces::exec_in(nb_);
  }

  qb::testing::NetNamespaces ns_;
  std::string na_, nb_;
  TempDir certs_;
  std::unique_ptr<Background> relay_;
  std::string url_;
};

TEST_F(SyncNetns, DevicesThatReachOnlyOurHttpsRelaySyncThroughIt) {
  // alpha reaches the relay's address but not beta's: a TCP connection to a port where nothing
  // listens is refused by a host that is reachable, and gets no answer from one that is not.
  auto tcp_to = [&](const std::string& host) {
    ProcessOptions o;
    o.timeout_seconds = 10;
    return qb::testing::run_process(
               {"ip", "netns", "exec", na_, "timeout", "3", "bash", "-c", "echo > /dev/tcp/" + host + "/9"}, o)
        .err;
  };
  EXPECT_TRUE(contains(tcp_to("10.203.0.1"), "Connection refused"));
  EXPECT_FALSE(contains(tcp_to("10.203.0.3"), "Connection refused"));

  Device a("alpha", relay_config()), b("beta", relay_config());
  place(a, b);
  pair(a, b, /*a_knows_b=*/false, /*b_knows_a=*/false);  // by id alone: the relay finds them
  add_goal(a, "over the relay", 5);
  add_goal(b, "back over the relay", 2);

  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  ASSERT_TRUE(relay_->wait_for("clients 1\n")) << relay_->out();
  auto now = a.qb({"sync", "now"});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, "✓ beta\n");
  EXPECT_EQ(listen.stop(), 0) << listen.err();
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(b.tables(), "over the relay step 4"));

  // Without the token the relay turns the device away, and with it the sync.
  qb::testing::write_file(a.home() / "config.toml", "[sync]\ndevice_name = \"alpha\"\n" + relay_config(false));
  Background again(b, {"sync", "listen"});
  ASSERT_TRUE(again.wait_for("Ctrl-C to stop.\n")) << again.err();
  auto refused = a.qb({"sync", "now"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.rfind("✗ beta: could not reach the device: ", 0), 0u) << refused.out;
  EXPECT_EQ(again.stop(), 0);
}


// Pairing where the devices reach only the relay: the code carries the relay's URL and the
// token, and the join and its first sync run through the relay.
TEST_F(SyncNetns, PairingThroughOurRelay) {
  Device a("alpha", relay_config()), b("beta", relay_config());
  place(a, b);
  add_goal(a, "paired over the relay", 3);

  Background pair(a, {"sync", "pair"});
  ASSERT_TRUE(pair.wait_for("Waiting for it to join")) << pair.out() << pair.err();
  const std::string out = pair.out();
  const std::string join_line = "\n  qb sync join ";
  const size_t at = out.find(join_line);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string code = out.substr(at + join_line.size(), out.find('\n', at + join_line.size()) - at - join_line.size());
  const Invite invite = decode_invite(code);
  EXPECT_EQ(invite.addr.relay_urls, std::vector<std::string>{url_ + "/"});  // as URLs are written
  EXPECT_EQ(invite.relay_token, "ns-token");
  EXPECT_EQ(invite.addr.id.to_string(), a.id());

  auto join = b.qb({"sync", "join", code});
  EXPECT_EQ(join.status, 0) << join.err;
  EXPECT_TRUE(std::regex_match(join.out, std::regex("✓ Paired and synced \\(\\d+ rows updated, 0 removed\\)\\.\n")))
      << join.out;
  ASSERT_TRUE(pair.wait_for("✓ Paired with beta and synced.\n", std::chrono::seconds(20))) << pair.out() << pair.err();
  EXPECT_EQ(pair.stop(0), 0) << pair.err();
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(b.tables(), "paired over the relay step 2"));
  // beta keeps alpha's address as the code gave it: the relay.
  EXPECT_EQ(b.sql("SELECT id, addr, last_sync_at IS NOT NULL, last_error IS NULL FROM sync_peers"),
            a.id() + "|" + address_text(invite.addr) + "|1|1\n");
  EXPECT_EQ(a.sql("SELECT id, last_sync_at IS NOT NULL, last_error IS NULL FROM sync_peers"), b.id() + "|1|1\n");
}

}  // namespace
}  // namespace qb::sync::testing
