// The content search over a session's touched files against ripgrep 13 on the same list of
// files, same run, sides alternating run by run, both ignoring case:
//  - literal: the text "unique_ptr" (rg -F);
//  - regex: `\bfail\w*\(` (rg -e);
// over 300 source files of this repository (the largest, about 3 MB) copied to a temporary folder.
//  - step: our search step in this process (the list read and searched, hits built) against an
//    `rg` process started on the list;
//  - command: the same search as a fresh process of this executable (`--search`) against rg.
// rg gets its best settings: its own threads, -m 50 (our per-file cap), no config file, output to
// a file (rg stops early when its output is /dev/null). Figures: medians with the min-max spread,
// printed as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "session/workspace/file_search.hpp"
#include "support/processes.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = qb::session::workspace;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 41;
constexpr size_t kFiles = 300;

struct Corpus {
  qb::testing::TempDir dir;
  std::vector<ws::TouchedPath> entries;
  std::vector<std::string> paths;
  uint64_t bytes = 0;
  Corpus() {
    std::vector<std::pair<uintmax_t, fs::path>> sources;
    for (const char* top : {"src", "tests"}) {
      for (const auto& entry : fs::recursive_directory_iterator(qb::testing::source_dir() / top)) {
        std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) sources.emplace_back(entry.file_size(), entry.path());
      }
    }
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    sources.resize(std::min(sources.size(), kFiles));
    for (size_t i = 0; i < sources.size(); ++i) {
      fs::path copy = dir / (std::to_string(i) + "_" + sources[i].second.filename().string());
      fs::copy_file(sources[i].second, copy);
      entries.push_back({copy.string(), copy.filename().string()});
      paths.push_back(copy.string());
      bytes += sources[i].first;
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

struct Query {
  std::string text;
  bool regex;
};
const Query kLiteral{"unique_ptr", false};
const Query kRegex{R"(\bfail\w*\()", true};

std::vector<std::string> rg_argv(const Query& query, const std::vector<std::string>& paths) {
  std::vector<std::string> argv{"rg", "--no-config", "--no-heading", "-n", "--column", "-i", "-m", "50"};
  if (!query.regex) argv.push_back("-F");
  argv.push_back("-e");
  argv.push_back(query.text);
  argv.push_back("--");
  argv.insert(argv.end(), paths.begin(), paths.end());
  return argv;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
  state.counters["ours_ms"] = median(ours);
  state.counters["ours_min"] = *std::min_element(ours.begin(), ours.end());
  state.counters["ours_max"] = *std::max_element(ours.begin(), ours.end());
  state.counters["rg_ms"] = median(theirs);
  state.counters["rg_min"] = *std::min_element(theirs.begin(), theirs.end());
  state.counters["rg_max"] = *std::max_element(theirs.begin(), theirs.end());
  state.counters["ratio"] = median(ratios);
  state.counters["MB"] = static_cast<double>(corpus().bytes) / 1e6;
}

size_t search_once(const Query& query) {
  ws::FileSearchResult result = ws::file_search(corpus().entries, query.text, ws::SearchOptions{true, false, query.regex});
  return result.hits.size();
}

void BM_SearchStep(benchmark::State& state, const Query& query) {
  Corpus& c = corpus();
  std::string out = (c.dir / "rg.out").string();
  auto rg = rg_argv(query, c.paths);
  state.counters["hits"] = static_cast<double>(search_once(query));
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int run = 0; run < kRuns; ++run) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(search_once(query));
      auto t1 = Clock::now();
      if (qb::bench::run_quiet(rg, {}, out) != 0) state.SkipWithError("rg found nothing or failed");
      auto t2 = Clock::now();
      ours.push_back(millis(t1 - t0));
      theirs.push_back(millis(t2 - t1));
    }
    report(state, ours, theirs);
  }
}
BENCHMARK_CAPTURE(BM_SearchStep, literal, kLiteral)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchStep, regex, kRegex)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WholeCommand(benchmark::State& state, const Query& query) {
  Corpus& c = corpus();
  std::string list = (c.dir / "list.txt").string();
  {
    std::ofstream f(list);
    for (const std::string& p : c.paths) f << p << '\n';
  }
  std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> ours{self, "--search", query.regex ? "regex" : "literal", query.text, list};
  auto rg = rg_argv(query, c.paths);
  std::string out = (c.dir / "cmd.out").string();
  for (auto _ : state) {
    std::vector<double> a, b;
    for (int run = 0; run < kRuns; ++run) {
      auto t0 = Clock::now();
      if (qb::bench::run_quiet(ours, {}, out) != 0) state.SkipWithError("--search failed");
      auto t1 = Clock::now();
      qb::bench::run_quiet(rg, {}, out);
      auto t2 = Clock::now();
      a.push_back(millis(t1 - t0));
      b.push_back(millis(t2 - t1));
    }
    report(state, a, b);
  }
}
BENCHMARK_CAPTURE(BM_WholeCommand, literal, kLiteral)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeCommand, regex, kRegex)->Iterations(1)->Unit(benchmark::kMillisecond);

// `--search literal|regex QUERY LIST`: one search of the files named in LIST, the hits printed
// one a line as rg prints them (path:line:column:text).
int search_command(int argc, char** argv) {
  if (argc != 5) return 2;
  std::vector<ws::TouchedPath> entries;
  std::ifstream in(argv[4]);
  for (std::string line; std::getline(in, line);) entries.push_back({line, line});
  ws::FileSearchResult result =
      ws::file_search(entries, argv[3], ws::SearchOptions{true, false, std::strcmp(argv[2], "regex") == 0});
  std::string out;
  for (const ws::FileSearchHit& hit : result.hits) {
    out += hit.path + ":" + std::to_string(*hit.line) + ":" + std::to_string(hit.column + 1) + ":" + *hit.text + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

// The one main() of bench_session: the other benchmark files of this folder define none.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--search") == 0) return search_command(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
