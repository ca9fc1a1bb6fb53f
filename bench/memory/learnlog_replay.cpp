// Replaying the learning log into learning states, as recall does on every agent prompt: a fresh
// process opens the ledger, reads every event and replays it, for logs of 10,000 to 1,000,000
// events (one learned event in ten, the rest served, graded, superseded and retired).
//
// The fresh process is this executable started with QB_BENCH_REPLAY=<ledger> and only the
// benchmark BM_ReplayChild selected: it replays, prints the number of states and the
// milliseconds it took, and exits. QB_BENCH_REPLAY_MAKE=<events>:<ledger> writes a log instead,
// for timing with other tools.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "platform/proc/exit_soon.hpp"
#include "support/learning_log.hpp"
#include "testing/testing.hpp"

extern char** environ;

namespace {

using namespace qb::memory;
using Clock = std::chrono::steady_clock;

// The child's work, as a command that replays the log does it: open, replay, print
// "<states> <milliseconds> <teardown milliseconds>" and exit. The replay's time ends when the
// states are in hand; closing the ledger is timed apart. The states are left to the exit, as a
// command leaves them (platform/proc/exit_soon.hpp), unless QB_BENCH_REPLAY_FREE is set: then
// freeing them is part of the teardown, as in a process that runs on.
void child_replay(const char* path) {
  if (!std::getenv("QB_BENCH_REPLAY_FREE")) qb::will_exit_after_command();
  auto t0 = Clock::now();
  size_t n = 0;
  double ms = 0;
  try {
    ledger::Ledger l = ledger::open_ledger(path);
    learnlog::LearningStates states = learnlog::learning_states(l);
    n = states.size();
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    qb::leave_to_exit(std::move(states));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(1);
  }
  double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("%zu %.3f %.3f\n", n, ms, total - ms);
  std::fflush(stdout);
  std::_Exit(0);
}

// The logs, in a temporary folder, or kept in QB_BENCH_REPLAY_LOGS (made there when missing:
// a log of 1,000,000 events takes over a minute to write).
struct Logs {
  qb::testing::TempDir temp;
  std::map<int, std::filesystem::path> paths;
  const std::filesystem::path& get(int events) {
    auto it = paths.find(events);
    if (it != paths.end()) return it->second;
    const char* kept = std::getenv("QB_BENCH_REPLAY_LOGS");
    const std::filesystem::path dir = kept ? std::filesystem::path(kept) : temp.path();
    auto path = dir / ("log-" + std::to_string(events) + ".db");
    auto made = dir / ("log-" + std::to_string(events) + ".made");  // written last
    if (!std::filesystem::exists(made)) {
      std::filesystem::remove(path);
      qb::bench::make_learning_log(path, events);
      std::ofstream(made) << events << '\n';
    }
    return paths[events] = path;
  }
};

Logs& logs() {
  static Logs l;
  return l;
}

struct ChildTimes {
  double replay = -1;  // opening the ledger and replaying it
  double teardown = -1;  // freeing the states and closing the ledger
  double peak_mib = -1;  // the child's peak resident memory
};

// Runs the child on `ledger`; the times it printed, or -1 for both.
ChildTimes run_child(const std::filesystem::path& ledger) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string env_var = "QB_BENCH_REPLAY=" + ledger.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_var.data());
  env.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // the benchmark banner
  std::string filter = "--benchmark_filter=BM_ReplayChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  size_t states = 0;
  ChildTimes times;
  if (status != 0 || std::sscanf(out.c_str(), "%zu %lf %lf", &states, &times.replay, &times.teardown) != 3) return {};
  times.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;  // KiB
  return times;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Does the child's work when started as the child; nothing otherwise.
void BM_ReplayChild(benchmark::State& state) {
  if (const char* make = std::getenv("QB_BENCH_REPLAY_MAKE")) {
    std::string spec = make;
    size_t colon = spec.find(':');
    qb::bench::make_learning_log(spec.substr(colon + 1), std::stoi(spec.substr(0, colon)));
    std::_Exit(0);
  }
  if (const char* path = std::getenv("QB_BENCH_REPLAY")) child_replay(path);
  for (auto _ : state) {
  }
}
BENCHMARK(BM_ReplayChild)->Iterations(1);

// Wall time of the whole fresh process (start, open, read, replay, exit). Counters, medians
// over the iterations: `process_ms`, the whole process from its start to its exit as its parent
// sees it, with `process_min_ms` and `process_max_ms`; `replay_ms`, opening the ledger and
// replaying it until the states are in hand, with `replay_min_ms` and `replay_max_ms`;
// `teardown_ms`, closing (and with QB_BENCH_REPLAY_FREE, freeing the states); `peak_mib`, the
// child's peak resident memory (the largest of the iterations).
void BM_ReplayFreshProcess(benchmark::State& state) {
  const auto& path = logs().get(static_cast<int>(state.range(0)));
  std::vector<double> process, replay, teardown;
  double peak = 0;
  run_child(path);  // not timed: the first reads the log from the disk when it is not cached
  for (auto _ : state) {
    const auto start = Clock::now();
    ChildTimes times = run_child(path);
    process.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (times.replay < 0) {
      state.SkipWithError("child failed");
      return;
    }
    replay.push_back(times.replay);
    teardown.push_back(times.teardown);
    peak = std::max(peak, times.peak_mib);
  }
  state.counters["process_ms"] = median(process);
  state.counters["process_min_ms"] = *std::min_element(process.begin(), process.end());
  state.counters["process_max_ms"] = *std::max_element(process.begin(), process.end());
  state.counters["replay_ms"] = median(replay);
  state.counters["replay_min_ms"] = *std::min_element(replay.begin(), replay.end());
  state.counters["replay_max_ms"] = *std::max_element(replay.begin(), replay.end());
  state.counters["teardown_ms"] = median(teardown);
  state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_ReplayFreshProcess)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same in a warm process: reading and parsing the rows, and the replay alone.
void BM_ReadEvents(benchmark::State& state) {
  const auto& path = logs().get(static_cast<int>(state.range(0)));
  ledger::Ledger l = ledger::open_ledger(path);
  for (auto _ : state) benchmark::DoNotOptimize(learnlog::all_events(l));
}
BENCHMARK(BM_ReadEvents)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The replay alone is timed; freeing the states it made is the counter `free_ms` (median).
void BM_ReplayOnly(benchmark::State& state) {
  const auto& path = logs().get(static_cast<int>(state.range(0)));
  ledger::Ledger l = ledger::open_ledger(path);
  std::vector<learnlog::Event> events = learnlog::all_events(l);
  std::string device = learnlog::device_id(l);
  std::vector<double> freeing;
  for (auto _ : state) {
    learnlog::LearningStates states = learnlog::replay_events(events, device);
    benchmark::DoNotOptimize(states);
    state.PauseTiming();
    const auto t0 = Clock::now();
    { learnlog::LearningStates gone = std::move(states); }
    freeing.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.ResumeTiming();
  }
  state.counters["free_ms"] = median(freeing);
}
BENCHMARK(BM_ReplayOnly)->Arg(10000)->Arg(30000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
