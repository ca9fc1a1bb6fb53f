// The tunnel against a real OpenSSH server of our own, in a network namespace of its own; the
// host runs in another, joined to it by a veth pair. A run opened on the server's side reaches
// the stand-in extension and its chromium on the host's side through the tunnel.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "browser_link/host_process.hpp"
#include "browser_link/tunnel_host.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/link_code.hpp"
#include "core/webtest/remote_run.hpp"
#include "p2p/endpoint_addr.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/text/base64.hpp"
#include "testing/fake_browser_link.hpp"
#include "testing/netns.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::browser_link {
namespace {

using testing_host::HostProcess;
using testing_host::status_of;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void ss_keygen(const fs::path& file) {
  auto r = qb::testing::run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The code with its direct addresses left out: the relay is the only way to the extension.
std::string ss_relay_only_code(const std::string& code) {
  const core::webtest::LinkCode parsed = core::webtest::parse_link_code(code);
  p2p::EndpointAddr addr = parsed.addr;
  addr.ip_addrs.clear();
  const Json text = {{"addr", p2p::to_json(addr)}, {"token", parsed.token}, {"name", parsed.name}};
  return std::string(core::webtest::kLinkCodePrefix) + base64url_encode(text.dump());
}

// The children of `pid` (one level), from /proc.
std::vector<pid_t> ss_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

class SshServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd (openssh-server)";
    std::string why;
    auto host_ns = nets_.try_add("qbhost", why);
    if (!host_ns) GTEST_SKIP() << "cannot make network namespaces: " << why;
    host_ns_ = *host_ns;
    server_ns_ = nets_.add("qbsshd");
    nets_.veth(host_ns_, "qbh", "10.77.0.1/24", server_ns_, "qbs", "10.77.0.2/24");

    ss_keygen(dir_ / "host_key");
    ss_keygen(dir_ / "id");
    ss_keygen(dir_ / "stranger");
    fs::copy_file(dir_ / "id.pub", dir_ / "authorized_keys");
    qb::testing::write_file(dir_ / "sshd_config",
                            "Port 2222\nListenAddress 10.77.0.2\nHostKey " + (dir_ / "host_key").string() +
                                "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                                "\nPidFile " + (dir_ / "sshd.pid").string() +
                                "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                "AllowTcpForwarding yes\nLogLevel VERBOSE\n");
    // sshd wants its privilege separation folder; a private /run keeps this machine's untouched.
    SpawnOptions sshd;
    sshd.argv = qb::testing::NetNamespaces::exec_in(server_ns_);
    sshd.argv.insert(sshd.argv.end(), {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                       "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f " +
                                           (dir_ / "sshd_config").string()});
    sshd.discard_stderr = true;
    sshd_.emplace(ChildProcess::spawn(sshd));
    ASSERT_TRUE(qb::testing::poll_until([&] { return fs::exists(dir_ / "sshd.pid"); }, 5s)) << "sshd did not start";
  }
  void TearDown() override {
    if (sshd_) {
      sshd_->kill();
      sshd_->wait();
    }
  }

  // Real ssh with our keys and no known-hosts file, as QUILLBARROW_SSH runs it.
  std::string ssh_with(const std::string& key) {
    auto config = dir_ / ("ssh_config_" + key);
    qb::testing::write_file(config, "Port 2222\nIdentityFile " + (dir_ / key).string() +
                                        "\nIdentitiesOnly yes\nUserKnownHostsFile /dev/null\n"
                                        "StrictHostKeyChecking no\nLogLevel VERBOSE\n");
    auto script = dir_ / ("ssh_" + key);
    qb::testing::write_file(script, "#!/bin/sh\nexec ssh -F " + config.string() + " \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
  }
  std::unique_ptr<HostProcess> start_host(const std::string& ssh) {
    return std::make_unique<HostProcess>(qb::testing::NetNamespaces::exec_in(host_ns_),
                                         "chrome-extension://" + std::string(browser_link_extension_id()) + "/",
                                         EnvChanges{{"QUILLBARROW_SSH", ssh}});
  }
  // The HTTP status the relay gives on the server's own 127.0.0.1:3340, through the tunnel.
  std::string relay_through_tunnel() {
    auto argv = qb::testing::NetNamespaces::exec_in(server_ns_);
    argv.insert(argv.end(), {"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}", "http://127.0.0.1:3340/"});
    return qb::testing::run_process(argv).out;
  }

  qb::testing::NetNamespaces nets_;
  qb::testing::TempDir dir_;
  std::string host_ns_, server_ns_;
  std::optional<ChildProcess> sshd_;
};

TEST_F(SshServer, TunnelComesUpAndComesBackAfterTheSessionIsKilled) {
  auto host = start_host(ssh_with("id"));
  const std::string dest = "root@10.77.0.2";
  host->send({{"type", "start"}, {"host", dest}});
  EXPECT_EQ(host->until_state("up", 30s), (std::vector<Json>{status_of("connecting", dest), status_of("up", dest)}));
  // The server's 127.0.0.1:3340 leads to the relay on the host's side.
  std::string code = relay_through_tunnel();
  EXPECT_NE(code, "000");
  EXPECT_FALSE(code.empty());

  // End the session on the server: sshd's child for this connection.
  pid_t listener = std::stoi(qb::testing::read_file(dir_ / "sshd.pid"));
  auto sessions = ss_children(listener);
  ASSERT_FALSE(sessions.empty());
  for (pid_t session : sessions) ::kill(session, SIGKILL);
  auto lost = host->next(30s);
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["state"], "retrying");
  EXPECT_EQ((*lost)["host"], dest);
  ASSERT_TRUE(lost->contains("error"));
  // ssh's own last words (with -v, its transfer summary), never empty.
  EXPECT_FALSE((*lost)["error"].get<std::string>().empty()) << *lost;
  EXPECT_EQ(host->until_state("up", 40s), (std::vector<Json>{status_of("retrying", dest), status_of("up", dest)}));
  EXPECT_NE(relay_through_tunnel(), "000");

  host->send({{"type", "stop"}});
  EXPECT_EQ(host->next(), status_of("off", ""));
  EXPECT_EQ(host->finish().status, 0);
}

TEST_F(SshServer, RefusedKeyGivesTheHint) {
  auto host = start_host(ssh_with("stranger"));
  const std::string dest = "root@10.77.0.2";
  host->send({{"type", "start"}, {"host", dest}});
  auto seen = host->until_state("error", 30s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], status_of("connecting", dest));
  std::string error = seen[1]["error"];
  EXPECT_NE(error.find("root@10.77.0.2: Permission denied (publickey)."), std::string::npos) << error;
  const std::string hint = " (ssh can't sign in without a prompt: check your key, or for a dev desktop run ssh-add)";
  ASSERT_GE(error.size(), hint.size());
  EXPECT_EQ(error.substr(error.size() - hint.size()), hint);
  EXPECT_EQ(host->next(300ms), std::nullopt);
}

// The code keeps only its relay: the server's side has no route to the host's addresses.
TEST_F(SshServer, ARunOnTheServerReachesChromiumHereThroughTheTunnel) {
  using core::webtest::find_on_path;
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  qb::testing::ScopedEnv env;
  env.set("QUILLBARROW_HOME", (dir_ / "home").string());
  env.set(core::webtest::kBrowserCodeVar, std::nullopt);
  env.set(core::webtest::kRemoteDebugVar, std::nullopt);

  // The host starts the relay on its side's 127.0.0.1:3340 and forwards the server's to it.
  auto host = start_host(ssh_with("id"));
  const std::string dest = "root@10.77.0.2";
  host->send({{"type", "start"}, {"host", dest}});
  ASSERT_EQ(host->until_state("up", 30s), (std::vector<Json>{status_of("connecting", dest), status_of("up", dest)}));

  // The extension, on the host's side, meets runs at that relay.
  std::unique_ptr<qb::testing::FakeBrowserLink> extension;
  qb::testing::in_named_network(host_ns_, [&] {
    extension = std::make_unique<qb::testing::FakeBrowserLink>(std::vector<std::string>{
        "--relay", "http://127.0.0.1:3340/", "--chrome", "--log", (dir_ / "requests.log").string()});
  });
  ASSERT_TRUE(extension->code().starts_with("qbb1.")) << extension->code();
  const std::string code = ss_relay_only_code(extension->code());

  qb::testing::in_named_network(server_ns_, [&] {
    auto run = core::webtest::start_browser_link_run(60s, "over the tunnel", code);
    EXPECT_EQ(run->name(), "Fake Chrome");
    core::webtest::remote_test_call(run, "navigate", {{"url", "data:text/html,<title>Tunnelled</title><p>hi</p>"}}, 60s);
    Json title;
    EXPECT_TRUE(qb::testing::poll_until(
                    [&] {
                      title = core::webtest::remote_test_call(
                          run, "cdp", {{"method", "Runtime.evaluate"}, {"params", {{"expression", "document.title"}}}}, 30s);
                      return title["result"]["value"] == "Tunnelled";
                    },
                    10s, 100ms));
    EXPECT_EQ(title["result"]["value"], "Tunnelled") << title;
    const Json shot = core::webtest::remote_test_call(run, "screenshot", {{"format", "png"}}, 30s);
    EXPECT_EQ(base64_decode(shot["data"].get<std::string>()).value_or("").substr(0, 4), "\x89PNG");
    core::webtest::remote_detach(run);
  });
  // The extension saw the run start and end.
  std::string requests = qb::testing::read_file(dir_ / "requests.log");
  EXPECT_NE(requests.find("\"test_start\""), std::string::npos) << requests;
  EXPECT_NE(requests.find("\"detach\""), std::string::npos) << requests;

  host->send({{"type", "stop"}});
  EXPECT_EQ(host->next(), status_of("off", ""));
  EXPECT_EQ(host->finish().status, 0);
}

}  // namespace
}  // namespace qb::browser_link
