// Save, load and a full sync from empty of a 10,000-row replica-shaped document (a table map
// of row maps), ours against the npm reference library under node in the same run, the sides
// taking turns run by run. node runs one process for the whole benchmark (npm_bench.js), as the
// library's users keep theirs, and times each of its runs itself; each side has one untimed run
// first. Counters: each side's median ("ours_ms", "npm_ms") with its spread, slowest minus
// fastest ("ours_spread_ms", "npm_spread_ms"), and how many times faster we are ("speedup", of
// the medians).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "crdt/document.hpp"
#include "crdt/sync.hpp"
#include "platform/fs/fd.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/line_reader.hpp"
#include "support/samples.hpp"
#include "support/turns.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::crdt;

// The npm side: node with the same document built, answering one run per request.
class NpmPeer {
 public:
  NpmPeer()
      : child_(qb::ChildProcess::spawn([&] {
          qb::SpawnOptions o;
          o.argv = {"node", (qb::testing::source_dir() / "bench" / "crdt" / "npm_bench.js").string(),
                    (dir_ / "doc.bin").string()};
          o.env.emplace_back("QB_NODE_MODULES", std::filesystem::absolute(qb::testing::node_modules()).string());
          o.pipe_stdin = true;
          o.pipe_stdout = true;
          return o;
        }())),
        in_(child_.take_stdin()),
        out_(child_.take_stdout()),
        lines_(out_.get(), 1 << 10) {
    if (line() != "ready") throw std::runtime_error("the npm side did not start");
    bytes = qb::testing::read_file(dir_ / "doc.bin");
  }
  ~NpmPeer() {
    in_.reset();  // node ends at the end of its input
    child_.wait();
  }

  // The milliseconds of one run of `what` ("save", "load" or "sync"), as node timed it.
  double run(const std::string& what) {
    qb::write_all(in_.get(), what + "\n", "writing to node");
    return std::stod(line());
  }

  std::string bytes;  // npm's saved document, the input of our load and sync

 private:
  std::string line() {
    auto got = lines_.next();
    if (!got) throw std::runtime_error("the npm side stopped");
    return got->text;
  }

  qb::testing::TempDir dir_;
  qb::ChildProcess child_;
  qb::UniqueFd in_, out_;
  qb::LineReader lines_;
};

NpmPeer& npm() {
  static NpmPeer peer;
  return peer;
}

// Runs ours (`body`) and npm's `what` in turn, each once untimed first.
void run(benchmark::State& state, const std::string& what, const std::function<void()>& body) {
  auto ours_ms = [&] {
    auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  ours_ms();
  npm().run(what);
  qb::bench::Samples s;
  size_t turn = 0;
  for (auto _ : state) {
    qb::bench::in_turn(turn++, {[&] { s.add("ours", ours_ms()); }, [&] { s.add("npm", npm().run(what)); }});
  }
  for (const auto& [side, runs] : s.ms) {
    state.counters[side + "_ms"] = qb::bench::Samples::median(runs);
    state.counters[side + "_spread_ms"] = qb::bench::Samples::spread(runs);
  }
  state.counters["speedup"] = qb::bench::Samples::median(s.ms["npm"]) / qb::bench::Samples::median(s.ms["ours"]);
}

void BM_Save(benchmark::State& state) {
  Document doc = Document::load(npm().bytes);
  run(state, "save", [&] { benchmark::DoNotOptimize(doc.save()); });
}

void BM_Load(benchmark::State& state) {
  run(state, "load", [&] { benchmark::DoNotOptimize(Document::load(npm().bytes)); });
}

void BM_SyncFromEmpty(benchmark::State& state) {
  run(state, "sync", [&] {
    Document a = Document::load(npm().bytes);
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

BENCHMARK(BM_Save)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncFromEmpty)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
