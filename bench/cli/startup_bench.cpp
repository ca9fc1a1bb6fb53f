// Start-up of the command line, which coding agents run on every prompt: `qb --version` and a
// whole command line that is parsed and then refused before any runtime starts, each as a fresh
// process, against /bin/true as the floor of starting a process here; and the in-process parse.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/extract.hpp"
#include "support/processes.hpp"


namespace {

namespace fs = std::filesystem;

fs::path qb_binary() {
  if (const char* dir = std::getenv("QB_TEST_BIN"); dir && *dir) return fs::path(dir) / "qb";
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "qb";
}


// A long, valid line of the deepest group, then one refused value: parsed whole, no runtime.
const std::vector<std::string> kParseOnlyWords = {
    "memory", "record", "use the staging database for migrations", "--space", "team", "--kind", "decision",
    "--project", "quillbarrow", "--team", "Core", "--supersedes", "a1", "--supersedes", "b2", "--why", "x",
    "--instead", "y", "--space-typo", "z"};

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state)
    if (qb::bench::run_quiet({"/bin/true"}) != 0) state.SkipWithError("/bin/true failed");
}

void BM_QbVersion(benchmark::State& state) {
  std::string qb = qb_binary().string();
  for (auto _ : state)
    if (qb::bench::run_quiet({qb, "--version"}) != 0) state.SkipWithError("qb --version failed");
}

void BM_QbParseOnly(benchmark::State& state) {
  std::vector<std::string> argv{qb_binary().string()};
  argv.insert(argv.end(), kParseOnlyWords.begin(), kParseOnlyWords.end());
  for (auto _ : state)
    if (qb::bench::run_quiet(argv) != 2) state.SkipWithError("expected the parse to refuse the line");
}

void BM_ParseCliInProcess(benchmark::State& state) {
  std::vector<std::string> argv{"qb"};
  argv.insert(argv.end(), kParseOnlyWords.begin(), kParseOnlyWords.end() - 2);
  for (auto _ : state) {
    auto parsed = qb::cli::parse_cli(argv);
    benchmark::DoNotOptimize(parsed);
  }
}

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_QbVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_QbParseOnly)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ParseCliInProcess)->Unit(benchmark::kMicrosecond);

// Keeps each run's mean real time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        times_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
  }
  void PrintRatios() const {
    auto get = [&](const char* name) {
      auto it = times_.find(name);
      return it == times_.end() ? 0.0 : it->second;
    };
    double floor = get("BM_BinTrue/min_time:1.000/real_time");
    if (floor <= 0) return;
    std::printf("\nqb --version / /bin/true: %.2f\n", get("BM_QbVersion/min_time:1.000/real_time") / floor);
    std::printf("qb parse-only / /bin/true: %.2f\n", get("BM_QbParseOnly/min_time:1.000/real_time") / floor);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
