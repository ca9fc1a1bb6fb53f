// Throughput of the terminal screen model: 64 MiB of coloured agent-like output (SGR colour
// changes every few words, some UTF-8, CR LF line ends) fed in 64 KiB reads to a 50x200 screen,
// ours against libvterm in the same run. The two sides alternate within each iteration, and
// libvterm gets its cheapest settings (no callbacks, damage merged per scroll). Ours is the
// reported time; "vterm_MBps" is libvterm's rate and "speedup" how many times faster we are.
// Run with --benchmark_repetitions=5 for the median and spread.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <chrono>
#include <random>
#include <string>

#include "platform/terminal/screen.hpp"
#include "support/terminal_text.hpp"

namespace {

constexpr int kRows = 50, kCols = 200;
constexpr size_t kTotal = 64u << 20;
constexpr size_t kRead = 64u << 10;

const std::string& coloured_text() {
  static const std::string text = qb::bench::coloured_text(kTotal);
  return text;
}

double seconds_to_feed_ours(const std::string& text) {
  qb::terminal::Screen screen(kRows, kCols);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at < text.size(); at += kRead) screen.feed(std::string_view(text).substr(at, kRead));
  benchmark::DoNotOptimize(screen.cursor());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double seconds_to_feed_vterm(const std::string& text) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
  vterm_screen_reset(screen, 1);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at < text.size(); at += kRead) {
    vterm_input_write(vt, text.data() + at, std::min(kRead, text.size() - at));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vterm_free(vt);
  return seconds;
}

void BM_FeedColouredText(benchmark::State& state) {
  const std::string& text = coloured_text();
  double ours = 0, theirs = 0;
  bool ours_first = true;
  for (auto _ : state) {
    double a, b;
    if (ours_first) {
      a = seconds_to_feed_ours(text);
      b = seconds_to_feed_vterm(text);
    } else {
      b = seconds_to_feed_vterm(text);
      a = seconds_to_feed_ours(text);
    }
    ours_first = !ours_first;
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  double mib = static_cast<double>(text.size()) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["vterm_MBps"] = mib / theirs;
  state.counters["speedup"] = theirs / ours;
}
BENCHMARK(BM_FeedColouredText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
