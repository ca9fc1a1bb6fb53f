// Grading one shell line of 100 KiB, as the permission hook and the desktop app do for every
// shell call an agent asks for: a line of many commands (pipes, lists, redirections, expansions,
// globs against a real folder), a line of one long word, and a here-document. The target is
// under 50 ms each; the median and the spread (slowest minus fastest) of 200 rounds are
// reported, the three lines alternated round by round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/grading/shell_rules.hpp"
#include "support/samples.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using qb::session::grading::rate_shell_command;

constexpr size_t kLineBytes = 100 * 1024;

std::string repeated_to_size(const std::string& piece) {
  std::string out;
  while (out.size() + piece.size() <= kLineBytes) out += piece;
  return out;
}

void BM_GradeLongShellLines(benchmark::State& state) {
  qb::testing::TempDir tmp;
  const fs::path project = tmp / "project", home = tmp / "home";
  fs::create_directories(project / ".git");
  fs::create_directories(project / "src");
  fs::create_directories(home / ".ssh");
  for (int i = 0; i < 50; ++i) std::ofstream(project / "src" / ("f" + std::to_string(i) + ".c")) << "x\n";
  std::ofstream(project / "README") << "x\n";

  const std::vector<std::pair<std::string, std::string>> lines = {
      {"many_commands", repeated_to_size("ls -la src | grep -n main && cat README; git status --short; "
                                         "wc -l src/*.c > /dev/null 2>&1; echo \"done $HOME\" || true\n")},
      {"one_long_word", "echo '" + repeated_to_size("abcdefghij") + "' | wc -c"},
      {"here_document", "cat <<'EOF' > notes.txt\n" + repeated_to_size("a line of notes for the file\n") + "EOF\n"},
  };
  qb::bench::Samples samples;
  size_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < lines.size(); ++k) {
      const size_t which = (k + round) % lines.size();  // no line always runs first
      const auto t0 = std::chrono::steady_clock::now();
      auto outcome = rate_shell_command(lines[which].second, project, home);
      benchmark::DoNotOptimize(outcome);
      samples.add(lines[which].first,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    ++round;
  }
  for (const auto& [name, ms] : samples.ms) {
    state.counters[name + "_median_ms"] = qb::bench::Samples::median(ms);
    state.counters[name + "_spread_ms"] = qb::bench::Samples::spread(ms);
  }
}

BENCHMARK(BM_GradeLongShellLines)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace
