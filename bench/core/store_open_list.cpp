// Opening the task store and listing a goal's tasks, as a command does on every run: a fresh
// process each time against a store with 10,000 tasks in one goal, beside the sqlite3 program
// running the same queries on the same file.
//
// Run with `--open-list <store> <goal id>` the executable is itself the fresh process: it
// opens the store, reads the goal's tasks and exits. `--make <store>` writes such a store and
// prints the big goal's id, for timing with other tools (hyperfine).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/store/store.hpp"
#include "support/processes.hpp"
#include "testing/testing.hpp"


namespace {

using qb::core::store::NewTask;
using qb::core::store::Store;

constexpr int kTasks = 10000;

constexpr const char* kTasksQuery =
    "SELECT id, goal_id, parent_id, title, description, status, position, estimate_minutes, "
    "created_at, updated_at, completed_at, started_at FROM tasks WHERE goal_id = '{}' ORDER BY position;"
    "SELECT c.task_id, c.text, c.met FROM criteria c JOIN tasks t ON t.id = c.task_id "
    "WHERE t.goal_id = '{}' ORDER BY c.task_id, c.position;"
    "SELECT d.task_id, d.depends_on FROM task_deps d JOIN tasks t ON t.id = d.task_id "
    "WHERE t.goal_id = '{}' ORDER BY d.task_id, d.depends_on;";

// Fills a new store at `path`; returns the id of the goal with kTasks tasks.
std::string make_store(const std::filesystem::path& path) {
  {
    Store store = Store::open(path);
    // Other goals around the measured one, as in a store that has been used for a while.
    for (int g = 0; g < 20; ++g) {
      auto other = store.add_goal("other goal " + std::to_string(g), "", {});
      std::vector<NewTask> few;
      for (int i = 0; i < 50; ++i) few.push_back({"k" + std::to_string(i), {}, "t", "", {}, {"c"}, {}});
      store.insert_plan(other.id, few);
    }
    std::string goal_id = store.add_goal("a very large goal", "with many tasks", {}).id;
    std::vector<NewTask> plan;
    for (int i = 0; i < kTasks; ++i) {
      NewTask t;
      t.key = "k" + std::to_string(i);
      if (i % 10 != 0) t.parent_key = "k" + std::to_string(i - i % 10);
      t.title = "Task number " + std::to_string(i) + " of the big plan";
      t.description = "Do the part " + std::to_string(i) + " carefully and check it twice.";
      if (i % 10 > 1) t.depends_on = {"k" + std::to_string(i - 1)};
      t.criteria = {"it works", "it is tested"};
      t.estimate_minutes = 15;
      plan.push_back(std::move(t));
    }
    store.insert_plan(goal_id, plan);
    return goal_id;
  }
}

struct Fixture {
  qb::testing::TempDir dir;
  std::filesystem::path path;
  std::string goal_id;
  std::string self;

  Fixture()
      : path(dir / "quillbarrow.db"), goal_id(make_store(path)), self(std::filesystem::read_symlink("/proc/self/exe")) {}
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<std::string> store_argv() {
  auto& f = fixture();
  return {f.self, "--open-list", f.path.string(), f.goal_id};
}

std::vector<std::string> sqlite3_argv() {
  auto& f = fixture();
  return {"sqlite3", f.path.string(), fmt::format(fmt::runtime(kTasksQuery), f.goal_id, f.goal_id, f.goal_id)};
}

void BM_OpenAndListFreshProcess(benchmark::State& state) {
  auto argv = store_argv();
  for (auto _ : state)
    if (qb::bench::run_quiet(argv) != 0) state.SkipWithError("open-list failed");
}
BENCHMARK(BM_OpenAndListFreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3CliSameQueries(benchmark::State& state) {
  auto argv = sqlite3_argv();
  for (auto _ : state)
    if (qb::bench::run_quiet(argv) != 0) state.SkipWithError("sqlite3 failed");
}
BENCHMARK(BM_Sqlite3CliSameQueries)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both side by side in one loop, so machine noise hits them alike; reports the ratio.
void BM_RatioToSqlite3(benchmark::State& state) {
  auto ours = store_argv();
  auto theirs = sqlite3_argv();
  qb::bench::time_side_by_side(state, ours, theirs, "store", "sqlite3");
}
BENCHMARK(BM_RatioToSqlite3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work without the process start: open, migrate check, read 10,000 tasks.
void BM_OpenAndListInProcess(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    Store store = Store::open(f.path);
    benchmark::DoNotOptimize(store.goal_tasks(f.goal_id));
  }
}
BENCHMARK(BM_OpenAndListInProcess)->Unit(benchmark::kMillisecond);

}  // namespace

// The one main() of bench_core: the other benchmark files of this folder define none.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--open-list") == 0) {
    try {
      Store store = Store::open(argv[2]);
      auto tasks = store.goal_tasks(argv[3]);
      std::printf("%zu\n", tasks.size());
      return tasks.size() == kTasks ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
    std::printf("%s\n", make_store(argv[2]).c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
