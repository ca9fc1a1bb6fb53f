// Export of the task store into the replica and import back, as every device sync does, on a
// store of 10,000 tasks in 20 goals, each task with two criteria and most with a dependency.
// Four cases: export into a fresh replica (every value written), export with nothing changed
// (the common sync: every value compared), import into an empty store (every row inserted),
// and import into an equal store (every row upserted). Beside them, the floor: reading the
// same rows with plain statements. Run with --benchmark_repetitions=N for median and spread.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/replica/export.hpp"
#include "core/replica/import.hpp"
#include "core/store/replica_rows.hpp"
#include "core/store/store.hpp"
#include "support/task_plans.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::core;

constexpr int kGoals = 20;
constexpr int kTasksPerGoal = 500;

struct Fixture {
  qb::testing::TempDir dir;
  store::Store source = store::Store::open(dir / "source.db");
  replica::Replica full{qb::crdt::fresh_document(), {}};
  int fresh_stores = 0;

  Fixture() {
    qb::bench::fill_task_store(source, kGoals, kTasksPerGoal);
    replica::export_replica(full, source);
  }
  store::Store fresh_store() { return store::Store::open(dir / ("fresh" + std::to_string(fresh_stores++) + ".db")); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExportIntoFreshReplica(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    replica::Replica r{qb::crdt::fresh_document(), {}};
    state.ResumeTiming();
    replica::export_replica(r, f.source);
    state.PauseTiming();
    r = replica::Replica{};  // dropped outside the timing
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExportIntoFreshReplica)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportNothingChanged(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) replica::export_replica(f.full, f.source);
  if (f.full.doc.change_count() != 2) state.SkipWithError("an unchanged export added a change");
}
BENCHMARK(BM_ExportNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImportIntoEmptyStore(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<store::Store>(f.fresh_store());
    state.ResumeTiming();
    auto stats = replica::import_replica(f.full, *target);
    benchmark::DoNotOptimize(stats);
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportIntoEmptyStore)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportIntoEqualStore(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto stats = replica::import_replica(f.full, f.source);
    if (stats.deleted != 0 || stats.orphans_fixed != 0) state.SkipWithError("the store was not equal");
  }
}
BENCHMARK(BM_ImportIntoEqualStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor under every export: the same rows read with plain statements, nothing else done.
void BM_ReadSyncedRowsOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    size_t cells = 0;
    for (const auto& table : replica::SYNCED_TABLES) {
      auto columns = replica::synced_columns(f.source, table);
      store::read_rows(f.source, table.table, columns, [&](store::RowValues row) { cells += row.size(); });
    }
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_ReadSyncedRowsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
