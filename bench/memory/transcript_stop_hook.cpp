// The stop hook's transcript work (research records, procedures and the last turn) over a 50 MB
// Claude Code transcript, beside `jq -c '.message.content'` reading the same file. Both run in
// one loop, alternating, so machine noise hits them alike: ours in this process (reading the file
// included), jq as its own process with its output discarded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "memory/transcript/procedures.hpp"
#include "memory/transcript/research.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "support/processes.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::memory;
using Clock = std::chrono::steady_clock;

std::string transcript_line(const std::string& type, const qb::Json& content) {
  return qb::Json{{"type", type}, {"timestamp", "2025-03-01T10:00:00.000Z"}, {"message", {{"role", type}, {"content", content}}}}
             .dump() +
         "\n";
}

// Turns of a prompt, a web search, shell commands with long outputs (some failing), and an answer.
std::string make_transcript(size_t bytes) {
  std::string out;
  const std::string output(4000, 'o');
  for (int turn = 0; out.size() < bytes; ++turn) {
    out += transcript_line("user", "Please make the build pass for module " + std::to_string(turn));
    out += transcript_line("assistant", qb::Json::array({{{"type", "tool_use"}, {"id", "w" + std::to_string(turn)}, {"name", "WebSearch"},
                                                          {"input", {{"query", "libfoo error " + std::to_string(turn)}}}}}));
    for (int k = 0; k < 8; ++k) {
      std::string id = "b" + std::to_string(turn) + "_" + std::to_string(k);
      qb::Json use = {{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", k % 3 ? "make test" : "make test -j8"}}}};
      qb::Json res = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "error: x\n" + output}, {"is_error", k % 2 == 0}};
      out += transcript_line("assistant", qb::Json::array({use}));
      out += transcript_line("user", qb::Json::array({res}));
    }
    out += transcript_line("assistant", qb::Json::array({{{"type", "text"}, {"text", std::string(300, 'a') + " https://libfoo.test/x"}}}));
  }
  return out;
}

struct StopHookFixture {
  qb::testing::TempDir dir;
  std::filesystem::path path;
  StopHookFixture() : path(dir / "transcript.jsonl") { qb::testing::write_file(path, make_transcript(50u << 20)); }
};
StopHookFixture& stop_hook_fixture() {
  static StopHookFixture f;
  return f;
}

void stop_hook_work(const std::filesystem::path& path) {
  std::string text = qb::read_file(path);
  benchmark::DoNotOptimize(transcript::research_from_transcript(text, "s", std::nullopt));
  benchmark::DoNotOptimize(transcript::extract_procedures(text));
  benchmark::DoNotOptimize(transcript::last_turn_text(text));
}

void BM_StopHookTranscriptVsJq(benchmark::State& state) {
  auto& f = stop_hook_fixture();
  const std::vector<std::string> jq = {"jq", "-c", ".message.content", f.path.string()};
  double ours_ms = 0, jq_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    stop_hook_work(f.path);
    auto t1 = Clock::now();
    if (qb::bench::run_quiet(jq) != 0) state.SkipWithError("jq failed");
    auto t2 = Clock::now();
    ours_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    jq_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["ours_ms"] = ours_ms / static_cast<double>(state.iterations());
  state.counters["jq_ms"] = jq_ms / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours_ms / jq_ms;
}
BENCHMARK(BM_StopHookTranscriptVsJq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

}  // namespace
