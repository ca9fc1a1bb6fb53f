// Reading a 2 MiB JSON document of a million small values: our strict reader (with the value
// positions record readers use, and without) against nlohmann's parser and Python's json.loads
// (bench/platform/json_loads.py, in a fresh process that times only the parse) on the same bytes;
// each side's time is the parse alone, without freeing the result.
// The sides take turns run by run, the order rotating, and each reports the median of its runs
// ("{side}_ms") and the spread between its fastest and slowest quarter ("{side}_iqr_ms").
// Run: bench_platform --benchmark_filter=ReadMillionValues
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "testing/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// "[d,d,...]" with 1,048,576 single digits: 2 MiB.
std::string million_values() {
  constexpr size_t kValues = 1 << 20;
  std::string text = "[";
  text.reserve(2 * kValues + 1);
  uint32_t state = 12345;
  for (size_t i = 0; i < kValues; ++i) {
    state = state * 1664525u + 1013904223u;
    if (i) text += ',';
    text += static_cast<char>('0' + (state >> 16) % 10);
  }
  text += ']';
  return text;
}

struct Side {
  std::string name;
  std::function<double()> run_ms;  // one parse; its time in milliseconds
  std::vector<double> times;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  double at = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(at);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// The time `parse` takes, without freeing what it returns (as on the Python side).
template <typename F>
double timed_ms(F parse) {
  auto t0 = Clock::now();
  auto result = parse();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(result);
  return ms;
}

void BM_ReadMillionValues(benchmark::State& state) {
  const std::string text = million_values();
  qb::testing::TempDir dir;
  const auto file = dir / "values.json";
  qb::testing::write_file(file, text);
  const auto script = qb::testing::source_dir() / "bench" / "platform" / "json_loads.py";

  std::vector<Side> sides = {
      {"document", [&] { return timed_ms([&] { return qb::JsonDocument::parse(text); }); }, {}},
      {"strict", [&] { return timed_ms([&] { return qb::parse_json_strict(text); }); }, {}},
      {"nlohmann", [&] { return timed_ms([&] { return nlohmann::json::parse(text); }); }, {}},
      {"python",
       [&] {
         auto r = qb::testing::run_process({"python3", script.string(), file.string()});
         if (r.status != 0) throw std::runtime_error("json_loads.py failed: " + r.err);
         return std::stod(r.out);
       },
       {}},
  };
  size_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(round + k) % sides.size()];
      side.times.push_back(side.run_ms());
    }
    ++round;
  }
  for (const Side& side : sides) {
    state.counters[side.name + "_ms"] = quantile(side.times, 0.5);
    state.counters[side.name + "_iqr_ms"] = quantile(side.times, 0.75) - quantile(side.times, 0.25);
  }
  const double ours = quantile(sides[0].times, 0.5);
  state.counters["nlohmann_over_ours"] = quantile(sides[2].times, 0.5) / ours;
  state.counters["python_over_ours"] = quantile(sides[3].times, 0.5) / ours;
}

BENCHMARK(BM_ReadMillionValues)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

// The platform benchmarks share this one main.
BENCHMARK_MAIN();
