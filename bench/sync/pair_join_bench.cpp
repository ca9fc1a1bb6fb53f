// First authenticated contact. `qb sync join <code>`, from start to exit, against a `qb serve`
// that issued the code with sync_invite: the joiner's endpoint start, the pair exchange, the
// recording on both sides and the first sync. Beside it `ssh -o BatchMode=yes` running `true` on
// an sshd of our own on loopback: key exchange, host key check and key sign-in. The two take
// turns run by run. Also `qb sync devices` against `qb --version`, the start-up floor.
//
// The joiner is the same data folder every run and presents a new code each time (issued
// before the clock starts): after the first run it is a device pairing again, as a lost reply
// would make it. The sshd runs in a mount namespace of its own (a private /run for its
// privilege separation folder, an empty home so that the login shell reads no start-up files);
// ssh gets its best settings: no config file, one ed25519 key, the host key known, no
// connection sharing, the fastest key exchange.
//
//   build/dev/bench/bench_sync --benchmark_filter=Join   (QB_PAIR_BENCH_RUNS runs, 15 by default)
//
// Counters: medians of the runs in ms, each with its spread (slowest minus fastest), and the
// ratio of the medians.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/net/http_client.hpp"
#include "support/processes.hpp"
#include "support/samples.hpp"
#include "sync/bench_devices.hpp"

namespace {

using namespace qb::bench;
using nlohmann::json;

int pair_runs() {
  const char* text = std::getenv("QB_PAIR_BENCH_RUNS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 15;
}

bool ran(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  qb::testing::ProcessOptions o;
  if (!cwd.empty()) o.cwd = cwd;
  return qb::testing::run_process(argv, o).status == 0;
}

// An sshd of our own on a free loopback port with its own host key, and a user key it accepts.
struct OwnSshd {
  fs::path dir;
  uint16_t port = free_port(SOCK_STREAM);
  pid_t pid = -1;
  std::string user, error;

  explicit OwnSshd(fs::path at) : dir(std::move(at)) {
    fs::create_directories(dir / "home");
    if (!fs::exists("/usr/sbin/sshd")) {
      error = "sshd is not installed (openssh-server)";
      return;
    }
    if (!ran({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}) ||
        !ran({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "user_key").string()})) {
      error = "ssh-keygen failed";
      return;
    }
    qb::testing::write_file(dir / "authorized_keys", read_text(dir / "user_key.pub"));
    qb::testing::write_file(dir / "known_hosts",
                            "[127.0.0.1]:" + std::to_string(port) + " " + read_text(dir / "host_key.pub"));
    qb::testing::write_file(dir / "sshd_config", "Port " + std::to_string(port) +
                                                     "\nListenAddress 127.0.0.1\nHostKey " + (dir / "host_key").string() +
                                                     "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                                                     "\nPidFile " + (dir / "sshd.pid").string() +
                                                     "\nStrictModes no\nUsePAM no\nUseDNS no\nPasswordAuthentication no\n"
                                                     "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                                     "PermitRootLogin prohibit-password\n");
    const passwd* me = getpwuid(getuid());
    if (!me) {
      error = "no passwd entry for this user";
      return;
    }
    user = me->pw_name;
    const std::string home = me->pw_dir;
    pid = start_quiet({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                       "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && mount --bind " + (dir / "home").string() +
                           " " + home + " && exec /usr/sbin/sshd -D -e -f " + (dir / "sshd_config").string()},
                      {}, (dir / "sshd.log").string());
    if (!wait_for_text(dir / "sshd.pid", "\n")) error = "sshd did not start: " + read_text(dir / "sshd.log");
  }
  ~OwnSshd() {
    if (pid > 0) stop_process(pid, SIGTERM);
  }
  std::vector<std::string> ssh_true() const {
    return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(),
            "-o", "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-o", "ControlMaster=no", "-o",
            "KexAlgorithms=curve25519-sha256", "-i", (dir / "user_key").string(), "-p", std::to_string(port),
            user + "@127.0.0.1", "true"};
  }
};

// `qb serve` over the inviting data folder, with its sync endpoint on, and its API token.
struct Inviter {
  Device device;
  pid_t pid = -1;
  std::string base, token, error;
  qb::HttpClient http{qb::HttpClientOptions{std::chrono::seconds(5), std::chrono::seconds(30)}};

  explicit Inviter(const fs::path& home) : device(home, "inviter") {
    qb::testing::write_file(home / "dist" / "index.html", R"(<meta name="qb-token" content="">)");
    const fs::path out = home / "serve.out";
    pid = start_quiet({qb::testing::qb_path().string(), "serve", "--port", "0", "--static", (home / "dist").string()},
                      device.env(home), out.string());
    const std::string serving = "Serving on ";
    if (!wait_for_text(out, "\n")) {
      error = "qb serve did not start";
      return;
    }
    const std::string text = read_text(out);
    base = text.substr(serving.size(), text.find('\n') - serving.size());
    const std::string page = http.get(base + "/").body;
    token = page.substr(page.find("content=\"") + 9, 32);
  }
  ~Inviter() {
    if (pid > 0) stop_process(pid, SIGTERM);
  }
  // A new pairing code from sync_invite; empty when the call failed.
  std::string invite() const {
    auto r = http.post(base + "/api/sync_invite", {{"x-qb-token", token}, {"Content-Type", "application/json"}}, "{}");
    json reply = json::parse(r.body, nullptr, false);
    if (reply.is_discarded() || reply["ok"] != true) return "";
    return reply["value"]["code"];
  }
};

void report(benchmark::State& state, const Samples& samples, const std::string& ours, const std::string& theirs) {
  for (const auto& [name, values] : samples.ms) {
    state.counters[name + "_ms"] = Samples::median(values);
    state.counters[name + "_spread_ms"] = Samples::spread(values);
  }
  state.counters[ours + "_over_" + theirs] =
      Samples::median(samples.ms.at(ours)) / Samples::median(samples.ms.at(theirs));
}

void BM_JoinAgainstSsh(benchmark::State& state) {
  qb::testing::TempDir root;
  OwnSshd sshd(root.path() / "ssh");
  if (!sshd.error.empty()) {
    state.SkipWithError(sshd.error.c_str());
    return;
  }
  Inviter inviter(root.path() / "inviter");
  if (!inviter.error.empty()) {
    state.SkipWithError(inviter.error.c_str());
    return;
  }
  Device joiner(root.path() / "joiner", "joiner");
  const std::string qb = qb::testing::qb_path().string();
  const fs::path join_out = root.path() / "join.out";
  Samples samples;
  for (auto _ : state) {
    const std::string code = inviter.invite();
    if (code.empty()) {
      state.SkipWithError("sync_invite failed");
      return;
    }
    auto t0 = Clock::now();
    int joined = run_quiet({qb, "sync", "join", code}, joiner.env(joiner.home), join_out.string());
    const double join_ms = ms_since(t0);
    if (joined != 0 || read_text(join_out).find("✓ Paired and synced") == std::string::npos) {
      state.SkipWithError("qb sync join failed");
      return;
    }
    t0 = Clock::now();
    int ssh = run_quiet(sshd.ssh_true());
    const double ssh_ms = ms_since(t0);
    if (ssh != 0) {
      state.SkipWithError(("ssh failed: " + read_text(sshd.dir / "sshd.log")).c_str());
      return;
    }
    samples.add("join", join_ms);
    samples.add("ssh", ssh_ms);
    state.SetIterationTime(join_ms / 1000);
  }
  report(state, samples, "join", "ssh");
}
BENCHMARK(BM_JoinAgainstSsh)->Iterations(pair_runs())->UseManualTime()->Unit(benchmark::kMillisecond);

// `qb sync devices` of a paired device (two devices in its map) against `qb --version`.
void BM_DevicesAgainstVersion(benchmark::State& state) {
  qb::testing::TempDir root;
  Device a(root.path() / "a", "alpha"), b(root.path() / "b", "beta");
  const std::string qb = qb::testing::qb_path().string();
  {
    pid_t pair = start_quiet({qb, "sync", "pair"}, a.env(a.home), (root.path() / "pair.out").string());
    const std::string join_line = "  qb sync join ";
    if (!wait_for_text(root.path() / "pair.out", "Waiting")) {
      stop_process(pair, SIGKILL);
      state.SkipWithError("qb sync pair did not start");
      return;
    }
    const std::string out = read_text(root.path() / "pair.out");
    const size_t at = out.find(join_line) + join_line.size();
    const int joined = run_quiet({qb, "sync", "join", out.substr(at, out.find('\n', at) - at)}, b.env(b.home));
    stop_process(pair, SIGINT);
    if (joined != 0) {
      state.SkipWithError("pairing failed");
      return;
    }
  }
  Samples samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int devices = run_quiet({qb, "sync", "devices"}, b.env(b.home));
    const double devices_ms = ms_since(t0);
    t0 = Clock::now();
    int version = run_quiet({qb, "--version"}, b.env(b.home));
    const double version_ms = ms_since(t0);
    if (devices != 0 || version != 0) {
      state.SkipWithError("qb failed");
      return;
    }
    samples.add("devices", devices_ms);
    samples.add("version", version_ms);
    state.SetIterationTime(devices_ms / 1000);
  }
  report(state, samples, "devices", "version");
}
BENCHMARK(BM_DevicesAgainstVersion)->Iterations(pair_runs())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
