// A full device sync of 1,000, 10,000 and 100,000 tasks (goals of 500, two criteria per task, most
// with a dependency) from a filled data folder into an empty one, through `qb sync listen` on the
// filled side and `qb sync now` on the empty one, against git moving the same rows (one JSON file
// per row) from a repository served by `git daemon` into an empty repository (`git fetch` +
// checkout, then a flush of what git wrote: our sync returns with its rows durable, and git's own
// settings flush only its pack; the files are flushed as our writer flushes as many, see
// support/flush.hpp, and git without the flush is reported too), and rsync copying the store
// file from an rsync daemon (the
// byte-copy floor). All on loopback; within a run the sides take turns, ours first in even runs
// and git's first in odd ones. After each full sync: a re-sync with nothing changed, one after 10
// tasks changed on the filled side, and how long the replica that history left on the empty side
// takes to load.
//
// The filled device's replica already holds its rows and its store the mark of that, as they are
// once it has synced before; the git repository has them committed. The listener and the daemons
// are up before the clock starts; "listen_then_now" also counts the listener's start.
//
//   build/dev/bench/bench_sync --benchmark_filter=FullSync       (QB_SYNC_BENCH_RUNS runs, 7 by default)
//   ... --benchmark_filter='FullSync.*/100000'                      (one size)
//
// Counters are medians of the runs in ms, each with its spread (slowest minus fastest), and the
// size of the empty side's replica after the history.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/replica/devices.hpp"
#include "core/replica/export.hpp"
#include "core/replica/import.hpp"
#include "core/store/replica_rows.hpp"
#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "support/flush.hpp"
#include "support/processes.hpp"
#include "support/samples.hpp"
#include "support/task_plans.hpp"
#include "sync/bench_devices.hpp"
#include "sync/device_key.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using namespace qb::bench;

constexpr int kTasksPerGoal = 500;
constexpr int kChangedTasks = 10;

int run_count() {
  const char* text = std::getenv("QB_SYNC_BENCH_RUNS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 7;
}

size_t task_count(const fs::path& db) {
  auto store = core::store::Store::open(db);
  size_t n = 0;
  const std::vector<std::string> id = {"id"};
  core::store::read_rows(store, "tasks", id, [&](core::store::RowValues) { ++n; });
  return n;
}

// What pairing records on `self`: both devices in its device map, `other` in its sync_peers.
void record_pairing(const Device& self, const Device& other, bool knows_address) {
  crdt::Replica replica = crdt::open_replica(self.replica());
  core::replica::add_device(replica, self.id, self.name, now());
  core::replica::add_device(replica, other.id, other.name, now());
  crdt::save_replica(replica);
  core::store::Store::open(self.db())
      .upsert_sync_peer(other.id, knows_address ? other.addr_json() : "{\"id\":\"" + other.id + "\",\"addrs\":[]}");
}

nlohmann::json json_of(const sqlite::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, sqlite::Blob>) return nullptr;
        else return v;
      },
      value.get());
}

// The synced rows of `store` as one JSON file per row under `dir`/<table>/, committed.
void commit_rows_to_git(core::store::Store& store, const fs::path& dir) {
  size_t files = 0;
  for (const auto& table : core::replica::SYNCED_TABLES) {
    auto columns = core::replica::synced_columns(store, table);
    fs::create_directories(dir / table.table);
    core::store::read_rows(store, table.table, columns, [&](core::store::RowValues row) {
      nlohmann::json object = nlohmann::json::object();
      std::vector<crdt::Scalar> scalars;
      for (size_t i = 0; i < columns.size(); ++i) {
        object[columns[i]] = json_of(row[i]);
        scalars.push_back(core::replica::to_document_value(row[i]));
      }
      std::string key = core::replica::row_key(table.keys, columns, scalars);
      std::replace(key.begin(), key.end(), '/', '~');
      std::ofstream(dir / table.table / (key + ".json")) << object.dump(2) << '\n';
      ++files;
    });
  }
  const std::string d = dir.string();
  bench::run_quiet({"git", "-C", d, "init", "-q", "-b", "main"});
  bench::run_quiet({"git", "-C", d, "add", "-A"});
  bench::run_quiet({"git", "-C", d, "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m",
                    std::to_string(files) + " rows"});
}

struct Fixture {
  int tasks;
  qb::testing::TempDir root;
  Device filled{root / "filled", "filled"};
  Device empty{root / "empty", "empty"};
  uint16_t git_port = free_port(SOCK_STREAM);
  uint16_t rsync_port = free_port(SOCK_STREAM);
  pid_t git_daemon = -1;
  pid_t rsync_daemon = -1;
  std::string first_task;  // an id of the filled store
  std::vector<std::string> changed;  // the tasks a re-sync changes

  explicit Fixture(int tasks_) : tasks(tasks_) {
    record_pairing(filled, empty, false);
    record_pairing(empty, filled, true);  // the empty side dials
    {
      auto store = core::store::Store::open(filled.db());
      auto ids = qb::bench::fill_task_store(store, tasks / kTasksPerGoal, kTasksPerGoal);
      first_task = ids.front();
      changed.assign(ids.begin(), ids.begin() + kChangedTasks);
      // As a sync leaves it: the rows exported, the import's mark in the store, the file saved.
      crdt::Replica replica = crdt::open_replica(filled.replica());
      core::replica::export_replica(replica, store);
      core::replica::import_replica(replica, store);
      crdt::save_replica(replica);
      commit_rows_to_git(store, root / "git" / "rows");
    }

    git_daemon = bench::start_quiet({"git", "daemon", "--reuseaddr", "--export-all", "--base-path=" + (root / "git").string(),
                                     "--listen=127.0.0.1", "--port=" + std::to_string(git_port),
                                     (root / "git").string()});
    qb::testing::write_file(root / "rsyncd.conf", "use chroot = no\nuid = root\ngid = root\n[qb]\npath = " +
                                                      filled.home.string() + "\nread only = yes\n");
    rsync_daemon = bench::start_quiet({"rsync", "--daemon", "--no-detach", "--config=" + (root / "rsyncd.conf").string(),
                                       "--address=127.0.0.1", "--port=" + std::to_string(rsync_port)});
    // Both daemons answer before the first run.
    for (int i = 0; i < 500; ++i) {
      bool git_up = bench::run_quiet({"git", "ls-remote", git_url()}) == 0;
      bool rsync_up = bench::run_quiet({"rsync", rsync_url()}) == 0;
      if (git_up && rsync_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Fixture() {
    bench::stop_process(git_daemon, SIGTERM);
    bench::stop_process(rsync_daemon, SIGTERM);
  }
  std::string git_url() const { return "git://127.0.0.1:" + std::to_string(git_port) + "/rows"; }
  std::string rsync_url() const { return "rsync://127.0.0.1:" + std::to_string(rsync_port) + "/qb/"; }
};

void BM_FullSyncAgainstGitAndRsync(benchmark::State& state) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[static_cast<int>(state.range(0))];
  if (!slot) slot = std::make_unique<Fixture>(static_cast<int>(state.range(0)));
  Fixture& f = *slot;
  const std::string qb = qb::testing::qb_path().string();
  Samples samples;
  int run = 0;
  for (auto _ : state) {
    const fs::path dir = f.root / ("run" + std::to_string(run++));
    const fs::path a = dir / "filled", b = dir / "empty";
    fs::create_directories(dir);
    fs::copy(f.filled.home, a, fs::copy_options::recursive);
    fs::copy(f.empty.home, b, fs::copy_options::recursive);

    // git: an empty repository fetches the rows, checks them out and flushes them.
    auto git_side = [&] {
      const std::string g = (dir / "git").string();
      auto t0 = Clock::now();
      bool git_ok = bench::run_quiet({"git", "init", "-q", g}) == 0 &&
                    bench::run_quiet({"git", "-C", g, "fetch", "-q", f.git_url(), "main"}) == 0 &&
                    bench::run_quiet({"git", "-C", g, "checkout", "-q", "FETCH_HEAD"}) == 0;
      const double checked_out = ms_since(t0);
      git_ok = git_ok && bench::flush_tree(g);
      const double git = ms_since(t0);
      if (!git_ok || !fs::exists(dir / "git" / "tasks" / (f.first_task + ".json"))) state.SkipWithError("git failed");
      samples.add("git", git);
      samples.add("git_unflushed", checked_out);

      // rsync: the store file, byte for byte.
      fs::create_directories(dir / "rsync");
      t0 = Clock::now();
      int rsync_status = bench::run_quiet({"rsync", "-a", f.rsync_url() + "quillbarrow.db", (dir / "rsync").string() + "/"});
      double rsync = ms_since(t0);
      if (rsync_status != 0) state.SkipWithError("rsync failed");
      samples.add("rsync", rsync);
    };
    if (run % 2 == 0) git_side();

    // Ours.
    auto started = Clock::now();
    pid_t listen = bench::start_quiet({qb, "sync", "listen"}, f.filled.env(a), (dir / "listen.out").string());
    if (!wait_for_text(dir / "listen.out", "Listening as")) {
      bench::stop_process(listen, SIGKILL);
      state.SkipWithError("qb sync listen did not start");
      break;
    }
    double listening = ms_since(started);
    auto sync_now = [&](const std::string& what) {
      auto t0 = Clock::now();
      int status = bench::run_quiet({qb, "sync", "now"}, f.empty.env(b), (dir / (what + ".out")).string());
      double ms = ms_since(t0);
      if (status != 0 || read_text(dir / (what + ".out")).find("✓") == std::string::npos) {
        state.SkipWithError(("qb sync now failed (" + what + "): " + read_text(dir / (what + ".out"))).c_str());
      }
      return ms;
    };
    double full = sync_now("full");
    if (task_count(b / "quillbarrow.db") != size_t(f.tasks)) state.SkipWithError("the empty side lacks tasks");
    double idle = sync_now("idle");
    {
      auto store = core::store::Store::open(a / "quillbarrow.db");
      for (const auto& id : f.changed) store.update_task(id, "changed in run " + std::to_string(run), std::nullopt);
    }
    double ten = sync_now("ten");
    // A failed sync above leaves the task out: that is reported, not thrown past the benchmark.
    std::string changed_title;
    try {
      changed_title = core::store::Store::open(b / "quillbarrow.db").task(f.changed.back()).title;
    } catch (const std::exception&) {
    }
    if (changed_title != "changed in run " + std::to_string(run)) state.SkipWithError("the changed tasks did not arrive");
    auto t0 = Clock::now();
    crdt::Replica loaded = crdt::open_replica(b / "sync" / "replica.automerge");
    double load = ms_since(t0);
    benchmark::DoNotOptimize(loaded);
    samples.add("replica_kib", static_cast<double>(fs::file_size(b / "sync" / "replica.automerge")) / 1024);
    bench::stop_process(listen, SIGINT);
    if (run % 2 == 1) git_side();

    state.SetIterationTime(full / 1000);
    samples.add("now", full);
    samples.add("listen_then_now", listening + full);
    samples.add("idle", idle);
    samples.add("ten_changed", ten);
    samples.add("replica_load", load);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  if (samples.ms.empty()) return;
  for (const auto& [name, values] : samples.ms) {
    bool size = name == "replica_kib";
    state.counters[size ? name : name + "_ms"] = Samples::median(values);
    if (!size) state.counters[name + "_spread_ms"] = Samples::spread(values);
  }
  state.counters["now_over_git"] = Samples::median(samples.ms["now"]) / Samples::median(samples.ms["git"]);
  state.counters["now_over_git_unflushed"] =
      Samples::median(samples.ms["now"]) / Samples::median(samples.ms["git_unflushed"]);
  state.counters["listen_then_now_over_git"] =
      Samples::median(samples.ms["listen_then_now"]) / Samples::median(samples.ms["git"]);
}
BENCHMARK(BM_FullSyncAgainstGitAndRsync)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(run_count())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
