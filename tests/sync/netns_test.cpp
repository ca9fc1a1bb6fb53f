// Two devices in network namespaces of their own that reach only an HTTPS relay of ours (its CA
// trusted through sync.relay_ca_file, entered with sync.relay_token): the sync runs through it.
// Needs the right to create namespaces (root or CAP_SYS_ADMIN); skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include "sync/sync_testing.hpp"

namespace qb::sync::testing {
namespace {

bool ip(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout_seconds = 10;
  auto r = qb::testing::run_process(argv, options);
  if (err) *err = r.err;
  return r.status == 0;
}

struct Namespaces {
  std::vector<std::string> names;
  ~Namespaces() {
    for (const auto& n : names) ip({"netns", "del", n});
  }
};

bool openssl(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  ProcessOptions o;
  o.cwd = dir;
  return qb::testing::run_process(args, o).status == 0;
}

TEST(SyncNetns, DevicesThatReachOnlyOurHttpsRelaySyncThroughIt) {
  // The relay's namespace holds a bridge whose ports may not talk to each other (isolated): each
  // device reaches the relay's address and nothing else.
  std::string tag = std::to_string(getpid() % 100000);
  Namespaces ns;
  std::string na = "qbsync_a" + tag, nb = "qbsync_b" + tag, nr = "qbsync_r" + tag;
  std::string err;
  if (!ip({"netns", "add", na}, &err)) GTEST_SKIP() << "cannot create network namespaces here: " << err;
  ns.names.push_back(na);
  for (const auto& n : {nb, nr}) {
    ASSERT_TRUE(ip({"netns", "add", n}, &err)) << err;
    ns.names.push_back(n);
  }
  for (const auto& n : ns.names) ASSERT_TRUE(ip({"-n", n, "link", "set", "lo", "up"}, &err)) << err;
  std::string bridge = "qbbr" + tag;
  ASSERT_TRUE(ip({"-n", nr, "link", "add", bridge, "type", "bridge"}, &err)) << err;
  ASSERT_TRUE(ip({"-n", nr, "addr", "add", "10.203.0.1/24", "dev", bridge}, &err)) << err;
  ASSERT_TRUE(ip({"-n", nr, "link", "set", bridge, "up"}, &err)) << err;
  struct Side {
    std::string ns, ifname, port, addr;
  };
  std::vector<Side> sides{{na, "qsa" + tag, "qsra" + tag, "10.203.0.2/24"}, {nb, "qsb" + tag, "qsrb" + tag, "10.203.0.3/24"}};
  for (const auto& s : sides) {
    ASSERT_TRUE(ip({"-n", s.ns, "link", "add", s.ifname, "type", "veth", "peer", "name", s.port, "netns", nr}, &err)) << err;
    ASSERT_TRUE(ip({"-n", s.ns, "addr", "add", s.addr, "dev", s.ifname}, &err)) << err;
    ASSERT_TRUE(ip({"-n", s.ns, "link", "set", s.ifname, "up"}, &err)) << err;
    ASSERT_TRUE(ip({"-n", nr, "link", "set", s.port, "master", bridge}, &err)) << err;
    if (!ip({"-n", nr, "link", "set", "dev", s.port, "type", "bridge_slave", "isolated", "on"}, &err)) {
      GTEST_SKIP() << "bridge ports cannot be isolated here: " << err;
    }
    ASSERT_TRUE(ip({"-n", nr, "link", "set", s.port, "up"}, &err)) << err;
  }

  // alpha reaches the relay's address but not beta's: a TCP connection to a port where nothing
  // listens is refused by a host that is reachable, and gets no answer from one that is not.
  auto tcp_to = [&](const std::string& host) {
    ProcessOptions o;
    o.timeout_seconds = 10;
    return qb::testing::run_process(
               {"ip", "netns", "exec", na, "timeout", "3", "bash", "-c", "echo > /dev/tcp/" + host + "/9"}, o)
        .err;
  };
  EXPECT_TRUE(contains(tcp_to("10.203.0.1"), "Connection refused"));
  EXPECT_FALSE(contains(tcp_to("10.203.0.3"), "Connection refused"));

  // The relay's certificate, for its address, from a CA of our own.
  TempDir certs;
  qb::testing::write_file(certs.path() / "ext", "subjectAltName=IP:10.203.0.1\n");
  bool made = openssl(certs.path(), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                     "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=sync test ca", "-days", "2"}) &&
              openssl(certs.path(), {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                     "relay.key", "-out", "relay.csr", "-subj", "/CN=10.203.0.1"}) &&
              openssl(certs.path(), {"x509", "-req", "-in", "relay.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                     "-CAcreateserial", "-out", "relay.pem", "-days", "2", "-extfile", "ext"});
  if (!made) GTEST_SKIP() << "the openssl tool could not make certificates";

  Background relay({"ip", "netns", "exec", nr, QB_TEST_RELAY, "10.203.0.1", (certs.path() / "relay.pem").string(),
                    (certs.path() / "relay.key").string(), "ns-token"},
                   {});
  ASSERT_TRUE(relay.wait_for("clients 0\n")) << relay.err();
  std::string url = relay.out().substr(4, relay.out().find('\n') - 4);
  ASSERT_EQ(url.rfind("https://10.203.0.1:", 0), 0u) << url;

  std::string config = "relay_urls = [\"" + url + "\"]\nrelay_token = \"ns-token\"\nrelay_ca_file = \"" +
                       (certs.path() / "ca.pem").string() + "\"\n";
  Device a("alpha", config), b("beta", config);
  a.launcher = {"ip", "netns", "exec", na};
  b.launcher = {"ip", "netns", "exec", nb};
  pair(a, b, /*a_knows_b=*/false, /*b_knows_a=*/false);  // by id alone: the relay finds them
  add_goal(a, "over the relay", 5);
  add_goal(b, "back over the relay", 2);

  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  ASSERT_TRUE(relay.wait_for("clients 1\n")) << relay.out();
  auto now = a.qb({"sync", "now"});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, "✓ beta\n");
  EXPECT_EQ(listen.stop(), 0) << listen.err();
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(b.tables(), "over the relay step 4"));

  // Without the token the relay turns the device away, and with it the sync.
  std::string no_token = "relay_urls = [\"" + url + "\"]\nrelay_ca_file = \"" + (certs.path() / "ca.pem").string() + "\"\n";
  qb::testing::write_file(a.home() / "config.toml", "[sync]\ndevice_name = \"alpha\"\n" + no_token);
  Background again(b, {"sync", "listen"});
  ASSERT_TRUE(again.wait_for("Ctrl-C to stop.\n")) << again.err();
  auto refused = a.qb({"sync", "now"});
  EXPECT_EQ(refused.out.rfind("✗ beta: could not reach the device: ", 0), 0u) << refused.out;
  EXPECT_EQ(again.stop(), 0);
  relay.stop(SIGTERM);
}

}  // namespace
}  // namespace qb::sync::testing
