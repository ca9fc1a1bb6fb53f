// What every agent hook does first: open the memory ledger (schema scripts and migration probe
// included) and run one full-text search, in a fresh process each time, against a ledger of
// 10,000 episodes; beside the sqlite3 program running the same search on the same file.
//
// Run with `--open-search <ledger>` the executable is itself the fresh process. `--make <ledger>`
// writes such a ledger, for timing with other tools.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/episode.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/processes.hpp"
#include "testing/testing.hpp"


namespace {

using namespace qb::memory;

constexpr int kEpisodes = 10000;
constexpr const char* kQuery = "npm test fails on CI";

// Episodes read like short notes: a few common English words and a long tail of technical words
// (Zipf-like), so each query term matches a realistic share of the ledger. With `every_match`
// each episode holds every query term, the worst case for the ranking.
void make_ledger(const std::filesystem::path& path, bool every_match = false) {
  const char* common[] = {"the", "a", "to", "in", "on", "it", "is", "and", "of", "for", "with", "when", "run", "use"};
  std::vector<std::string> vocab;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = i * 7919 + 17, len = 4 + i % 6; len > 0; --len, k = k * 31 + 7) w += static_cast<char>('a' + (k % 26 + 26) % 26);
    vocab.push_back(w);
  }
  vocab[40] = "test";
  vocab[90] = "npm";
  vocab[150] = "fails";
  vocab[400] = "ci";
  uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  ledger::Ledger l = ledger::open_ledger(path);
  qb::sqlite::Transaction tx(l.db(), qb::sqlite::TxMode::write);
  for (int i = 0; i < kEpisodes; ++i) {
    std::string text = every_match ? "npm test fails on CI:" : "Note:";
    int words = 10 + static_cast<int>(next() * 20);
    for (int w = 0; w < words; ++w) {
      text += ' ';
      if (next() < 0.35) text += common[static_cast<size_t>(next() * std::size(common))];
      else text += vocab[static_cast<size_t>(std::pow(next(), 3.0) * static_cast<double>(vocab.size()))];
    }
    text += '.';
    Episode e = new_episode("ann", i % 3 ? Space::private_ : Space::team, Kind::worked, "app", text);
    learnlog::insert_episode(l, e, false, std::nullopt);
    ledger::store_vector(l, e, std::vector<float>(384, 0.01f * static_cast<float>(i % 100)));
  }
  tx.commit();
}

struct Fixture {
  qb::testing::TempDir dir;
  std::filesystem::path path;
  std::string self;
  Fixture() : path(dir / "ledger.db"), self(std::filesystem::read_symlink("/proc/self/exe")) { make_ledger(path); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<std::string> ours() { return {fixture().self, "--open-search", fixture().path.string()}; }

std::vector<std::string> sqlite3_cli() {
  return {"sqlite3", fixture().path.string(),
          "SELECT uuid FROM episodes_fts WHERE episodes_fts MATCH '" + ledger::fts_query(kQuery, " OR ") +
              "' ORDER BY bm25(episodes_fts) LIMIT 50"};
}

void BM_OpenAndSearchFreshProcess(benchmark::State& state) {
  auto argv = ours();
  for (auto _ : state)
    if (qb::bench::run_quiet(argv) != 0) state.SkipWithError("open-search failed");
}
BENCHMARK(BM_OpenAndSearchFreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3CliSameSearch(benchmark::State& state) {
  auto argv = sqlite3_cli();
  for (auto _ : state)
    if (qb::bench::run_quiet(argv) != 0) state.SkipWithError("sqlite3 failed");
}
BENCHMARK(BM_Sqlite3CliSameSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in one loop, so machine noise hits them alike; reports the ratio.
void BM_RatioToSqlite3(benchmark::State& state) {
  auto a_argv = ours();
  auto b_argv = sqlite3_cli();
  qb::bench::time_side_by_side(state, a_argv, b_argv, "ledger", "sqlite3");
}
BENCHMARK(BM_RatioToSqlite3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work without the process start.
void BM_OpenAndSearchInProcess(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    ledger::Ledger l = ledger::open_ledger(f.path);
    benchmark::DoNotOptimize(ledger::fts_match(l, kQuery, " OR ", 50));
  }
}
BENCHMARK(BM_OpenAndSearchInProcess)->Unit(benchmark::kMicrosecond);

void BM_OpenOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ledger::open_ledger(f.path));
}
BENCHMARK(BM_OpenOnly)->Unit(benchmark::kMicrosecond);

// The worst case: every episode holds every term, so the ranking scores all 10,000.
void BM_OpenAndSearchEveryEpisodeMatches(benchmark::State& state) {
  static qb::testing::TempDir dir;
  static const bool made = (make_ledger(dir / "ledger.db", true), true);
  (void)made;
  for (auto _ : state) {
    ledger::Ledger l = ledger::open_ledger(dir / "ledger.db");
    benchmark::DoNotOptimize(ledger::fts_match(l, kQuery, " OR ", 50));
  }
}
BENCHMARK(BM_OpenAndSearchEveryEpisodeMatches)->Unit(benchmark::kMicrosecond);

}  // namespace

// The one main() of bench_memory: the other benchmark files of this folder define none.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--open-search") == 0) {
    try {
      ledger::Ledger l = ledger::open_ledger(argv[2]);
      auto hits = ledger::fts_match(l, kQuery, " OR ", 50);
      std::printf("%zu\n", hits.size());
      return hits.size() == 50 ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
    make_ledger(argv[2]);
    return 0;
  }
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 && std::strncmp(argv[1], "--benchmark", 11) != 0) {
    std::fprintf(stderr, "usage: bench_memory [--open-search LEDGER | --make LEDGER | --benchmark_...]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
