// The upkeep pass over 10,000 learnings with vectors from the built-in embedder (the ledger the
// recall digest's benchmark writes), in a fresh process each time, beside the floor of every
// all-pairs similarity: OpenBLAS's sgemm computing the 10,000 x 10,000 Gram matrix of the same
// vectors, also in a fresh process. Both run on one thread. The ledger has had one pass before
// timing starts, so each timed pass is the steady hourly one (nothing new to retire or learn).
//
// The fresh processes are this executable with only BM_UpkeepChild selected and QB_BENCH_UPKEEP=
// <ledger> (the pass) or QB_BENCH_GRAM=<vector file> (the product); each prints the milliseconds
// it spent in main and exits.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/embed/kernels.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/maintain/upkeep.hpp"
#include "support/processes.hpp"
#include "support/samples.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::memory;
using UpkeepClock = std::chrono::steady_clock;

double upkeep_ms_since(UpkeepClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(UpkeepClock::now() - t0).count();
}

[[noreturn]] void upkeep_child_fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(1);
}

void child_upkeep(const char* path, UpkeepClock::time_point t0) {
  maintain::UpkeepReport r;
  try {
    ledger::Ledger l = ledger::open_ledger(path);
    r = maintain::run_upkeep(l);
  } catch (const std::exception& e) {
    upkeep_child_fail(e.what());
  }
  std::printf("%.3f %zu %zu %zu\n", upkeep_ms_since(t0), r.episode_count, r.duplicate_count, r.topic_count);
  std::fflush(stdout);
  std::_Exit(0);
}

// The vector file: row count and width as two 64-bit numbers, then the rows' floats.
void child_gram(const char* path, UpkeepClock::time_point t0) {
  std::ifstream in(path, std::ios::binary);
  uint64_t n = 0, dim = 0;
  in.read(reinterpret_cast<char*>(&n), 8).read(reinterpret_cast<char*>(&dim), 8);
  std::vector<float> rows(n * dim);
  in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
  if (!in || n == 0) upkeep_child_fail("unreadable vector file");
  std::vector<float> gram(n * n);
  openblas_set_num_threads(1);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(n), static_cast<int>(dim),
              1.0f, rows.data(), static_cast<int>(dim), rows.data(), static_cast<int>(dim), 0.0f, gram.data(),
              static_cast<int>(n));
  benchmark::DoNotOptimize(gram.data());
  std::printf("%.3f %zu\n", upkeep_ms_since(t0), static_cast<size_t>(n));
  std::fflush(stdout);
  std::_Exit(0);
}

void BM_UpkeepChild(benchmark::State& state) {
  auto t0 = UpkeepClock::now();
  if (const char* path = std::getenv("QB_BENCH_UPKEEP")) child_upkeep(path, t0);
  if (const char* path = std::getenv("QB_BENCH_GRAM")) child_gram(path, t0);
  for (auto _ : state) {
  }
}
BENCHMARK(BM_UpkeepChild)->Iterations(1);

std::string upkeep_self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct UpkeepHome {
  qb::testing::TempDir dir;
  std::filesystem::path home = dir / "memory";
  std::filesystem::path vectors = dir / "vectors.bin";

  UpkeepHome() {
    // The recall benchmark's 10,000 learnings, written by its own child.
    if (qb::bench::run_quiet({upkeep_self(), "--benchmark_filter=BM_RecallChild"},
                             {{"QB_BENCH_RECALL_MAKE", "10000:" + home.string()}}) != 0)
      throw std::runtime_error("could not write the ledger");
    ledger::Ledger l = ledger::open_ledger(home / "ledger.db");
    maintain::run_upkeep(l);
    auto all = ledger::all_vectors(l);
    std::ofstream out(vectors, std::ios::binary);
    uint64_t n = all.size(), dim = all.empty() ? 0 : all[0].second.size();
    out.write(reinterpret_cast<const char*>(&n), 8).write(reinterpret_cast<const char*>(&dim), 8);
    for (const auto& [uuid, v] : all) out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(dim * 4));
  }
};

UpkeepHome& upkeep_home() {
  static UpkeepHome h;
  return h;
}

// Runs one child; (wall ms, its printed line) or a negative time.
std::pair<double, std::string> upkeep_run(const std::map<std::string, std::string>& env) {
  std::filesystem::path out = upkeep_home().dir / "child.out";
  auto t0 = UpkeepClock::now();
  int status = qb::bench::run_quiet({upkeep_self(), "--benchmark_filter=BM_UpkeepChild"}, env, out.string());
  double ms = upkeep_ms_since(t0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {status == 0 ? ms : -1, text};
}

// The two sides alternated run by run: medians and spreads of wall and in-main times, and the
// ratio of the medians.
void BM_UpkeepBesideGram(benchmark::State& state) {
  UpkeepHome& h = upkeep_home();
  qb::bench::Samples s;
  std::string report;
  for (auto _ : state) {
    auto [ours, ours_line] = upkeep_run({{"QB_BENCH_UPKEEP", (h.home / "ledger.db").string()}});
    auto [gram, gram_line] = upkeep_run({{"QB_BENCH_GRAM", h.vectors.string()}});
    if (ours < 0 || gram < 0) {
      state.SkipWithError(ours < 0 ? "upkeep child failed" : "gram child failed");
      return;
    }
    s.add("upkeep_ms", ours);
    s.add("gram_ms", gram);
    s.add("upkeep_main_ms", std::atof(ours_line.c_str()));
    s.add("gram_main_ms", std::atof(gram_line.c_str()));
    report = ours_line;
  }
  for (const auto& [name, values] : s.ms) {
    state.counters[name] = qb::bench::Samples::median(values);
    state.counters[name.substr(0, name.size() - 3) + "_spread"] = qb::bench::Samples::spread(values);
  }
  state.counters["ratio"] = qb::bench::Samples::median(s.ms["upkeep_ms"]) / qb::bench::Samples::median(s.ms["gram_ms"]);
  state.SetLabel("episodes/duplicates/topics " + report.substr(report.find(' ') + 1));
}
BENCHMARK(BM_UpkeepBesideGram)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
