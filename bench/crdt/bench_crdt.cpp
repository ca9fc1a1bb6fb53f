// Save, load and a full sync from empty of a 10,000-row replica-shaped document (a table map
// of row maps), ours against the npm reference library run under node in the same run.
// Each of ours reports npm's mean time ("npm_ms") and how many times faster we are ("speedup").
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "crdt/document.hpp"
#include "crdt/sync.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::crdt;

struct NpmFigures {
  double save_ms = 0, load_ms = 0, sync_ms = 0;
  std::string bytes;  // npm's saved document, the input of our load and sync
};

const NpmFigures& npm() {
  static const NpmFigures figures = [] {
    qb::testing::TempDir dir;
    auto file = dir / "doc.bin";
    qb::testing::ProcessOptions options;
    auto here = qb::testing::source_dir() / "bench" / "crdt";
    options.env["QB_NODE_MODULES"] = std::filesystem::absolute(qb::testing::node_modules()).string();
    options.timeout_seconds = 600;
    auto r = qb::testing::run_process({"node", (here / "npm_bench.js").string(), file.string()}, options);
    if (r.status != 0) throw std::runtime_error("npm benchmark failed: " + r.err);
    auto j = nlohmann::json::parse(r.out);
    NpmFigures f;
    f.save_ms = j["save_ms"];
    f.load_ms = j["load_ms"];
    f.sync_ms = j["sync_ms"];
    f.bytes = qb::testing::read_file(file);
    return f;
  }();
  return figures;
}

template <typename F>
void run(benchmark::State& state, double npm_ms, F body) {
  double total_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  double ours_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["npm_ms"] = npm_ms;
  state.counters["ours_ms"] = ours_ms;
  state.counters["speedup"] = npm_ms / ours_ms;
}

void BM_Save(benchmark::State& state) {
  const auto& n = npm();
  Document doc = Document::load(n.bytes);
  run(state, n.save_ms, [&] { benchmark::DoNotOptimize(doc.save()); });
}

void BM_Load(benchmark::State& state) {
  const auto& n = npm();
  run(state, n.load_ms, [&] { benchmark::DoNotOptimize(Document::load(n.bytes)); });
}

void BM_SyncFromEmpty(benchmark::State& state) {
  const auto& n = npm();
  run(state, n.sync_ms, [&] {
    Document a = Document::load(n.bytes);
    Document b;
    SyncState sa, sb;
    for (int round = 0; round < 100; ++round) {
      auto ma = generate_sync_message(a, sa);
      if (ma) receive_sync_message(b, sb, decode_sync_message(*ma));
      auto mb = generate_sync_message(b, sb);
      if (mb) receive_sync_message(a, sa, decode_sync_message(*mb));
      if (!ma && !mb) break;
    }
    if (a.heads() != b.heads()) throw std::runtime_error("sync did not converge");
  });
}

BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncFromEmpty)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
