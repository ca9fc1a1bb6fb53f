// Sharing a collection between two device processes on loopback against `git clone` of the same
// files from `git daemon`. Both are content-addressed and check hashes; git's transport is plain,
// ours encrypted and authenticated. Our pull leaves every file on disk (written atomically and
// flushed), so git's side does the same durable work: the clone, then a flush of what it wrote
// (the clone's files and folders, flushed as our writer flushes the same files: see
// support/flush.hpp), timed together; the clone alone is reported too.
//
// Set-up, not timed: A creates the team, B joins it with an invite while A has no collection yet,
// and B's process stops; then A adds the collection. B's data folder is copied for each run, so
// every run starts from the same member that holds nothing of the library.
// Our side, timed from the start of B's process on its copy: B syncs the team with A (the log,
// then the collection's signed manifest and the indexes of its files) and pulls the collection
// into an empty folder, every file fetched from A over one connection. Their side:
// `git clone -q git://127.0.0.1:{port}/repo` into an empty folder, the repository fully packed
// beforehand so the daemon sends what it holds, then the flush of that folder. The sides take
// turns, the first alternating run by run, and each starts with nothing of the other's or of the
// set-up left to write to disk, and without files removed in the minute before (see
// kFreedInodesPassedOver). Counters: "{side}_ms" median and "{side}_iqr_ms" spread between the
// fastest and slowest quarter, "git_over_qb" (median git / median qb; the goal is at least 1),
// "git_unflushed_over_qb" (the clone without its flush), "qb_pull_ms" (our pull alone, after
// the process's start and the team's sync),
// and the peak memory of each process: "qb_b_peak_mib", "qb_a_peak_mib" (A's peak over the whole
// run), "qb_a_setup_peak_mib" (A's peak once the collection is added, before serving) and
// "git_peak_mib" (the clone and the processes it waited for).
//
// The relayed runs put A and B each in a network namespace of its own whose only way out is our
// relay (in a third one), so every packet between them goes through it; git's side stays on
// loopback. They need the right to make namespaces and are skipped without it.
//
// Run: bench_team --benchmark_filter=LibraryTransfer
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/flush.hpp"
#include "support/processes.hpp"
#include "support/turns.hpp"
#include "testing/line_process.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using TransferClock = std::chrono::steady_clock;

// Writes everything still waiting for the disk before a side is timed: each side flushes what
// it writes, and that flush would otherwise also carry the other side's files and the copy of
// B's folder, written just before.
void settle_disk() { ::sync(); }

// How long ext4 without a journal (this machine's root file system) keeps passing over a freed
// inode when it hands out new ones: a minute once the freed inode is written to disk. Files
// removed just before a run would slow each new file's creation in it, more the more files a side
// makes, so the runs start this long after the set-up's last removal and every run's folders stay
// until the last run is done.
constexpr auto kFreedInodesPassedOver = std::chrono::seconds(61);

double transfer_ms_since(TransferClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TransferClock::now() - start).count();
}

void transfer_median(benchmark::State& state, const std::string& side, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  state.counters[side + "_ms"] = runs[runs.size() / 2];
  state.counters[side + "_iqr_ms"] = runs[runs.size() * 3 / 4] - runs[runs.size() / 4];
}

// `count` files of `size` random bytes. Binary content is stored and shared but not cut for
// search, so A's set-up does not embed a thousand files on this machine's CPU.
void transfer_files(const fs::path& root, size_t count, size_t size) {
  std::mt19937_64 random(42);
  for (size_t i = 0; i < count; ++i) {
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
      const uint64_t v = random();
      bytes.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - bytes.size()));
    }
    qb::testing::write_file(root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"), bytes);
  }
}

bool transfer_git(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", cwd.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return qb::bench::run_quiet(argv) == 0;
}

// Runs `argv` to its end.
void transfer_run(const std::vector<std::string>& argv) {
  if (qb::bench::run_quiet(argv) != 0) throw std::runtime_error(argv[0] + " failed");
}

// The peak memory (KiB) of `argv` and the processes it waits for. Measured through GNU time: the
// peak a parent reads of its own child counts the pages the child had from the parent before it
// started the program, so this process's own size would be taken for the program's.
long transfer_peak_kib(const std::vector<std::string>& argv, const fs::path& scratch) {
  const fs::path out = scratch / "peak.txt";
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", out.string()};
  timed.insert(timed.end(), argv.begin(), argv.end());
  if (qb::bench::run_quiet(timed) != 0) throw std::runtime_error(argv[0] + " failed");
  std::ifstream in(out);
  long kib = 0;
  if (!(in >> kib)) throw std::runtime_error("no peak memory from /usr/bin/time");
  return kib;
}

std::string transfer_ask(qb::testing::LineProcess& p, const std::string& command) {
  std::string text = p.ask(command, std::chrono::minutes(15));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.rfind("error", 0) == 0 || text == "no answer" || text == "ended")
    throw std::runtime_error(command.substr(0, command.find(' ')) + ": " + text);
  return text;
}

// Where the two devices run: on this machine's loopback, or each in a namespace that reaches
// only the relay.
class TransferNet {
 public:
  explicit TransferNet(bool relayed) {
    if (!relayed) return;
    std::string why;
    auto first = ns_.try_add("qbxfer_a", why);
    if (!first) throw std::runtime_error("cannot create network namespaces here: " + why);
    na_ = *first;
    nb_ = ns_.add("qbxfer_b");
    const std::string nr = ns_.add("qbxfer_r");
    if (!ns_.isolated_bridge(nr, "qxbr", "10.206.0.1/24",
                             {{na_, "qxa", "qxra", "10.206.0.2/24"}, {nb_, "qxb", "qxrb", "10.206.0.3/24"}}, why))
      throw std::runtime_error("bridge ports cannot be isolated here: " + why);
    if (!qb::testing::make_test_certificates(certs_.path(), "relay", {"IP:10.206.0.1"}, &why))
      throw std::runtime_error("no certificates: " + why);
    std::vector<std::string> argv = qb::testing::NetNamespaces::exec_in(nr);
    argv.insert(argv.end(), {QB_TEST_RELAY, "10.206.0.1", (certs_.path() / "relay.pem").string(),
                             (certs_.path() / "relay.key").string(), "transfer-token"});
    relay_ = std::make_unique<qb::testing::LineProcess>(argv, std::map<std::string, std::string>{});
    const std::string started = relay_->until("clients 0\n", std::chrono::seconds(20));
    if (started.rfind("url https://10.206.0.1:", 0) != 0) throw std::runtime_error("relay: " + started);
    url_ = started.substr(4, started.find('\n') - 4);
  }

  // A device program for `data` as A (first) or B.
  std::unique_ptr<qb::testing::LineProcess> device(bool first, const fs::path& data, const fs::path& memory) {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env = {{"QB_MEMORY_HOME", memory.string()}};
    if (relay_) {
      argv = qb::testing::NetNamespaces::exec_in(first ? na_ : nb_);
      env["TEAM_DEVICE_RELAY_URL"] = url_;
      env["TEAM_DEVICE_RELAY_TOKEN"] = "transfer-token";
      env["TEAM_DEVICE_RELAY_CA"] = (certs_.path() / "ca.pem").string();
    }
    argv.insert(argv.end(), {QB_TEST_TEAM_DEVICE, data.string()});
    auto d = std::make_unique<qb::testing::LineProcess>(argv, env);
    if (d->answer() != "ready\n") throw std::runtime_error("a device did not start");
    return d;
  }

 private:
  qb::testing::NetNamespaces ns_;
  std::string na_, nb_;
  qb::testing::TempDir certs_;
  std::unique_ptr<qb::testing::LineProcess> relay_;
  std::string url_;
};

void LibraryTransferRuns(benchmark::State& state, size_t count, size_t size, bool relayed);

// A failing side ends the benchmark with its error, its processes stopped on the way out.
void LibraryTransfer(benchmark::State& state, size_t count, size_t size, bool relayed) {
  try {
    LibraryTransferRuns(state, count, size, relayed);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void LibraryTransferRuns(benchmark::State& state, size_t count, size_t size, bool relayed) {
  TransferNet net(relayed);
  qb::testing::TempDir dir;
  const fs::path files = dir / "repo";
  transfer_files(files, count, size);
  // git: the same files, committed and fully packed, served by a daemon on loopback.
  transfer_git(files, {"init", "-q"});
  transfer_git(files, {"add", "-A"});
  transfer_git(files, {"-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-qm", "files"});
  transfer_git(files, {"repack", "-adq"});  // removes the loose objects
  const auto removed = TransferClock::now();
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  struct DaemonStop {
    pid_t pid;
    ~DaemonStop() { qb::bench::stop_process(pid, SIGTERM); }
  };
  const pid_t daemon = qb::bench::start_quiet({"git", "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1",
                                               "--port=" + port, "--base-path=" + dir.path().string(),
                                               dir.path().string()});
  const DaemonStop daemon_stop{daemon};
  const std::string url = "git://127.0.0.1:" + port + "/repo";
  for (int i = 0; i < 100 && qb::bench::run_quiet({"git", "ls-remote", url}) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // A: the team, listening; B joins it before there is anything in the library.
  const std::unique_ptr<qb::testing::LineProcess> a_process = net.device(true, dir / "a", dir / "memory");
  qb::testing::LineProcess& a = *a_process;
  const std::string team = transfer_ask(a, "create Crew Ann");
  const fs::path member = dir / "member";
  transfer_ask(*net.device(false, member, dir / "memory"), "join " + transfer_ask(a, "invite " + team) + " Bob");
  transfer_ask(a, "add " + files.string() + " docs");
  // The bound on memory is the sharing's: A's set-up (storing and indexing the files) is counted
  // apart from its peak while serving.
  state.counters["qb_a_setup_peak_mib"] = std::stol(transfer_ask(a, "rss")) / 1024.0;

  std::vector<double> ours, pulls, theirs, unflushed;
  long b_peak = 0;
  int run = 0;
  settle_disk();
  std::this_thread::sleep_until(removed + kFreedInodesPassedOver);
  for (auto _ : state) {
    const fs::path b_dir = dir / ("b" + std::to_string(run)), qb_dest = dir / ("qb" + std::to_string(run));
    const fs::path git_dest = dir / ("git" + std::to_string(run));
    fs::copy(member, b_dir, fs::copy_options::recursive);
    auto our_side = [&] {
      settle_disk();
      const auto start = TransferClock::now();
      const std::unique_ptr<qb::testing::LineProcess> b_process = net.device(false, b_dir, dir / "memory");
      qb::testing::LineProcess& b = *b_process;
      const std::string synced = transfer_ask(b, "sync " + team);
      if (synced.find(" ok ") == std::string::npos || synced.find("library_error") != std::string::npos)
        throw std::runtime_error("sync: " + synced);
      const auto pull_start = TransferClock::now();
      transfer_ask(b, "pull docs " + qb_dest.string());
      ours.push_back(transfer_ms_since(start));
      pulls.push_back(transfer_ms_since(pull_start));
      b_peak = std::max(b_peak, std::stol(transfer_ask(b, "rss")));
    };
    auto their_side = [&] {
      settle_disk();
      const auto start = TransferClock::now();
      transfer_run({"git", "clone", "-q", url, git_dest.string()});
      unflushed.push_back(transfer_ms_since(start));
      if (!qb::bench::flush_tree(git_dest)) throw std::runtime_error("flushing the clone failed");
      theirs.push_back(transfer_ms_since(start));
    };
    qb::bench::in_turn(static_cast<size_t>(run++), {our_side, their_side});
  }
  transfer_median(state, "qb", ours);
  transfer_median(state, "qb_pull", pulls);
  transfer_median(state, "git", theirs);
  transfer_median(state, "git_unflushed", unflushed);
  state.counters["git_over_qb"] = state.counters["git_ms"] / state.counters["qb_ms"];
  state.counters["git_unflushed_over_qb"] = state.counters["git_unflushed_ms"] / state.counters["qb_ms"];
  state.counters["qb_b_peak_mib"] = b_peak / 1024.0;
  state.counters["qb_a_peak_mib"] = std::stol(transfer_ask(a, "rss")) / 1024.0;
  // git's peak from one more clone, untimed, so the timed runs start git as our side starts B.
  state.counters["git_peak_mib"] =
      transfer_peak_kib({"git", "clone", "-q", url, (dir / "git_peak").string()}, dir.path()) / 1024.0;
}

BENCHMARK_CAPTURE(LibraryTransfer, four_25MiB_files, 4, size_t{25} << 20, false)
    ->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(LibraryTransfer, thousand_4KiB_files, 1000, size_t{4} << 10, false)
    ->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(LibraryTransfer, four_25MiB_files_relayed, 4, size_t{25} << 20, true)
    ->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(LibraryTransfer, thousand_4KiB_files_relayed, 1000, size_t{4} << 10, true)
    ->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
