// The built-in embedder: first use in a fresh process (model load), sentences per second for a
// prompt alone and for batches of 32 mixed texts on one thread and on all cores, and the same
// texts and weights through PyTorch (bench/core/embed_torch.py) as the ratio to beat.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/embed/bert.hpp"
#include "core/embed/embedder.hpp"
#include "core/embed/model_files.hpp"
#include "core/embed/tokenizer.hpp"
#include "support/turns.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::core::embed;
using Clock = std::chrono::steady_clock;

bool g_loaded_here = false;

const std::string kPrompt = "please refactor the login handler so expired sessions redirect to sign in";  // 12 words

// 32 texts of 3 to 80 words, the same on every run.
std::vector<std::string> mixed_batch() {
  static const char* words[] = {"task", "agent", "memory", "search", "the", "build", "fails", "when", "cache",
                                "is", "stale", "fix", "parser", "error", "on", "empty", "input", "and", "add",
                                "tests", "for", "unicode", "names", "deploy", "service", "after", "review"};
  std::vector<std::string> out;
  std::uint32_t state = 12345;
  for (int i = 0; i < 32; ++i) {
    const int n = 3 + (i * 37) % 78;
    std::string s;
    for (int w = 0; w < n; ++w) {
      state = state * 1664525u + 1013904223u;
      s += words[(state >> 16) % (sizeof(words) / sizeof(words[0]))];
      s += w % 9 == 8 ? ". " : " ";
    }
    out.push_back(s);
  }
  return out;
}

const std::vector<std::string>& texts_for(int batch) {
  static const std::vector<std::string> one = {kPrompt};
  static const std::vector<std::string> many = mixed_batch();
  return batch == 1 ? one : many;
}

// Load and first embed in a child process that has not touched the model. Run it first (or alone
// with --benchmark_filter=First): once this process has loaded the model, children inherit it.
void BM_FirstEmbedFreshProcess(benchmark::State& state) {
  if (g_loaded_here) {
    state.SkipWithError("the model is already loaded in this process; run with --benchmark_filter=First");
    return;
  }
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const auto t0 = Clock::now();
      const auto v = embed(kPrompt);
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      (void)!write(fds[1], &seconds, sizeof seconds);
      _exit(v.size() == kEmbeddingDim ? 0 : 1);
    }
    close(fds[1]);
    double seconds = 0;
    const bool ok = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ok || status != 0) {
      state.SkipWithError("child failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FirstEmbedFreshProcess)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

std::size_t all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Arguments: batch size, threads (0 = all cores).
void BM_EmbedBatch(benchmark::State& state) {
  g_loaded_here = true;
  const auto& texts = texts_for(static_cast<int>(state.range(0)));
  set_encoder_threads(state.range(1) == 0 ? all_cores() : static_cast<std::size_t>(state.range(1)));
  const Embedder& e = embedder();
  for (auto _ : state) benchmark::DoNotOptimize(embed_batch(e, texts));
  state.counters["sentences/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * texts.size()), benchmark::Counter::kIsRate);
  set_encoder_threads(all_cores());
}
BENCHMARK(BM_EmbedBatch)->Args({1, 1})->Args({1, 0})->Args({32, 1})->Args({32, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Sentences per second of our embed_batch, measured for about `seconds`.
double our_rate(int batch, std::size_t threads, double seconds) {
  set_encoder_threads(threads);
  const auto& texts = texts_for(batch);
  const Embedder& e = embedder();
  embed_batch(e, texts);
  std::size_t n = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds || n < 3) {
    benchmark::DoNotOptimize(embed_batch(e, texts));
    ++n;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  set_encoder_threads(all_cores());
  return static_cast<double>(n * texts.size()) / elapsed;
}

// The environment PyTorch runs in, at its best: the OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE this
// machine's environment may set (they pin OpenBLAS to older kernels) unset for its process
// alone; the OpenMP-threaded OpenBLAS that bench/setup unpacks (QB_BENCH_TORCH_BLAS, else its
// default folder) first on its library path, so PyTorch's "all cores" runs on all cores, on one
// pool of threads shared with its own operators, while the system keeps the serial build the
// project uses; and OMP_WAIT_POLICY=PASSIVE, so that idle OpenMP threads sleep rather than spin
// on cores other threads need (with a second pool of BLAS threads beside its own, or spinning,
// PyTorch's multi-thread rate fell below its one-thread rate). Nothing, with the reason in
// `why`, when that OpenBLAS is not there: PyTorch would fall back to the serial one and its "all
// cores" figure would mean nothing.
std::optional<qb::testing::ProcessOptions> torch_process(std::string& why) {
  std::filesystem::path blas = qb::testing::source_dir() / "build/bench-deps/openblas-openmp/usr/lib/x86_64-linux-gnu/openblas-openmp";
  if (const char* given = std::getenv("QB_BENCH_TORCH_BLAS")) blas = given;
  if (!std::filesystem::exists(blas / "libopenblas.so.0")) {
    why = "no OpenMP-threaded OpenBLAS in " + blas.string() + ": run bench/setup";
    return std::nullopt;
  }
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 600;
  options.env["OPENBLAS_CORETYPE"] = std::nullopt;
  options.env["OPENBLAS_L2_SIZE"] = std::nullopt;
  options.env["OMP_WAIT_POLICY"] = "PASSIVE";
  const char* old = std::getenv("LD_LIBRARY_PATH");
  options.env["LD_LIBRARY_PATH"] = blas.string() + (old && *old ? ":" + std::string(old) : "");
  return options;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// PyTorch on the same weights and token ids, in the same run, the two sides taking turns round
// by round (QB_BENCH_TORCH_ROUNDS, default 3): each round runs PyTorch's cases in one process and
// ours, which goes first in odd rounds. PyTorch runs at 1 thread and at each of 2, 4, 8 and all
// cores, since it can be slower on all cores than on fewer: "b{batch}_best" is its best of the
// sweep (at "b{batch}_best_threads"), against ours on all cores. Medians, spreads (min and max)
// and the ratio of medians. Fails, with the reason,
// when bench/setup has not run (no python3-torch, threadpoolctl or threaded OpenBLAS; CI never
// runs benchmarks). PyTorch pads each batch to its longest text, as its users run it; ours packs
// the real tokens.
void BM_RatioToTorch(benchmark::State& state) {
  g_loaded_here = true;
  const std::filesystem::path script = qb::testing::source_dir() / "bench/core/embed_torch.py";
  if (!std::filesystem::exists(script)) {
    state.SkipWithError("bench/core/embed_torch.py not found: set QB_SOURCE_DIR");
    return;
  }
  qb::testing::TempDir dir;
  const ModelFiles& f = embedder_files();
  qb::testing::write_file(dir / "config.json", std::string(f.config));
  qb::testing::write_file(dir / "model.safetensors",
                          std::string(reinterpret_cast<const char*>(f.weights.data()), f.weights.size()));
  nlohmann::json batches;
  for (int batch : {1, 32}) {
    nlohmann::json rows = nlohmann::json::array();
    for (const Encoding& enc : embedder().tokenizer().encode_batch(texts_for(batch))) {
      std::vector<std::uint32_t> ids;
      for (std::size_t i = 0; i < enc.ids.size(); ++i)
        if (enc.attention_mask[i]) ids.push_back(enc.ids[i]);
      rows.push_back(ids);
    }
    batches[std::to_string(batch)] = rows;
  }
  batches["vectors32"] = embed_batch(embedder(), texts_for(32));
  qb::testing::write_file(dir / "ids.json", batches.dump());
  const char* rounds_text = std::getenv("QB_BENCH_TORCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 3);
  std::string why;
  const std::optional<qb::testing::ProcessOptions> torch_options = torch_process(why);
  if (!torch_options) {
    state.SkipWithError(why.c_str());
    return;
  }

  for (auto _ : state) {
    std::map<std::string, std::vector<double>> ours, theirs;
    std::map<std::string, std::map<int, int>> best_threads;  // key -> thread count -> rounds it was best
    for (int round = 0; round < rounds; ++round) {
      auto torch_side = [&] {
        const auto r = qb::testing::run_process(
            {"/usr/bin/python3", script.string(), (dir / "model.safetensors").string(), (dir / "config.json").string(),
             (dir / "ids.json").string(), std::to_string(all_cores())},
            *torch_options);
        if (r.status != 0) throw std::runtime_error("embed_torch.py failed: " + r.err);
        const auto torch = nlohmann::json::parse(r.out);
        if (round == 0) {
          std::fprintf(stderr, "PyTorch's environment: %s\nPyTorch's BLAS and OpenMP pools, per thread count: %s\n",
                       torch.value("env", nlohmann::json()).dump().c_str(),
                       torch.value("blas", nlohmann::json()).dump().c_str());
          if (torch.contains("max_abs_diff")) state.counters["torch_max_abs_diff"] = torch["max_abs_diff"].get<double>();
        }
        for (const auto& [key, value] : torch.items())
          if (key.starts_with("b") && value.is_number() && !key.ends_with("_threads"))
            theirs[key].push_back(value.get<double>());
        for (const char* key : {"b1_best", "b32_best"})
          ++best_threads[key][torch[std::string(key) + "_threads"].get<int>()];
      };
      auto our_side = [&] {
        for (int batch : {1, 32}) {
          for (std::size_t threads : {std::size_t{1}, all_cores()}) {
            const std::string key = "b" + std::to_string(batch) + (threads == 1 ? "_1t" : "_all");
            ours[key].push_back(our_rate(batch, threads, 2.0));
            if (threads != 1) ours["b" + std::to_string(batch) + "_best"].push_back(ours[key].back());
          }
        }
      };
      qb::bench::in_turn(static_cast<std::size_t>(round), {torch_side, our_side});
    }
    for (const auto& [key, counts] : best_threads) {
      // The thread count PyTorch was best at in most rounds.
      const auto most = std::max_element(counts.begin(), counts.end(),
                                         [](const auto& x, const auto& y) { return x.second < y.second; });
      state.counters[key + "_torch_threads"] = most->first;
    }
    for (const auto& [key, list] : theirs) {
      if (ours.contains(key)) continue;
      state.counters[key + "_torch/s"] = median_of(list);  // the sweep's other thread counts
    }
    for (const auto& [key, list] : ours) {
      const auto& other = theirs[key];
      state.counters[key + "_ours/s"] = median_of(list);
      state.counters[key + "_ours_min"] = *std::min_element(list.begin(), list.end());
      state.counters[key + "_ours_max"] = *std::max_element(list.begin(), list.end());
      state.counters[key + "_torch/s"] = median_of(other);
      state.counters[key + "_torch_min"] = *std::min_element(other.begin(), other.end());
      state.counters[key + "_torch_max"] = *std::max_element(other.begin(), other.end());
      state.counters[key + "_ratio"] = median_of(list) / median_of(other);
    }
  }
}
BENCHMARK(BM_RatioToTorch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
