// UTF-8 decoding over 1 MiB of mixed text (ASCII, 2-, 3- and 4-byte characters): the validity
// check, stepping character by character, and the lossy copy of the same text with a broken
// byte in every 64.
// Compare builds by running their executables in turn and taking the median of each.
// Run: bench_platform --benchmark_filter=Utf8 --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <string>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace {

std::string mixed_text(bool broken) {
  static const char* const kPieces[] = {"plain words ", "caf\xc3\xa9 ", "\xe2\x82\xac" "12 ",
                                        "\xf0\x9f\x98\x80 ", "na\xc3\xafve "};
  std::string text;
  uint32_t state = 12345;
  while (text.size() < (1u << 20)) {
    state = state * 1664525u + 1013904223u;
    text += kPieces[(state >> 16) % 5];
    if (broken && (state >> 8) % 64 == 0) text += '\xff';
  }
  return text;
}

void Utf8IsValid(benchmark::State& state) {
  const std::string text = mixed_text(false);
  for (auto _ : state) benchmark::DoNotOptimize(qb::is_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Utf8IsValid)->Unit(benchmark::kMicrosecond);

void Utf8NextChar(benchmark::State& state) {
  const std::string text = mixed_text(false);
  for (auto _ : state) {
    char32_t sum = 0;
    for (size_t i = 0; i < text.size();) sum += qb::next_char(text, i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Utf8NextChar)->Unit(benchmark::kMicrosecond);

void Utf8Lossy(benchmark::State& state) {
  const std::string text = mixed_text(true);
  for (auto _ : state) benchmark::DoNotOptimize(qb::utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Utf8Lossy)->Unit(benchmark::kMicrosecond);

}  // namespace
