// `qb memory hook stop` as Claude Code runs it at the end of every turn, a fresh process each
// time, on two memory homes that differ only in how long their logs are: 100 and 10,000 entries
// (learning-log events, and as many lines in memory.log). The session has had its prompt, and its
// transcript holds a turn with a web lookup, kept at an earlier stop, and a turn with a failed
// build and a passing test, so the hook checks the research, grades the turn and looks for the
// failure hints that worked each time. The two
// homes are run in turn, their order swapped every round, so machine noise hits both alike.
//
// Counters: per log length the median and the spread (slowest minus fastest) of the hook's wall
// time in milliseconds, and the ratio of the two medians (long / short). QB_BENCH_QB names the
// `qb` to run (default: the one built beside this benchmark), to time another build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "support/learning_log.hpp"
#include "support/processes.hpp"
#include "support/samples.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLengths[] = {100, 10000};
constexpr int kRounds = 60;

qb::Json transcript_line(const std::string& type, const qb::Json& content) {
  return {{"type", type}, {"timestamp", "2026-03-01T10:00:00.000Z"}, {"message", {{"role", type}, {"content", content}}}};
}

// A turn with a web lookup and its answer, then one with a failed build and a passing test.
std::string turn_transcript() {
  std::string t;
  auto add = [&t](const std::string& type, const qb::Json& content) { t += transcript_line(type, content).dump() + "\n"; };
  auto use = [&](const std::string& id, const std::string& name, const qb::Json& input) {
    add("assistant", qb::Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
  };
  auto result = [&](const std::string& id, bool ok, const std::string& out) {
    add("user", qb::Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", out}, {"is_error", !ok}}}));
  };
  add("user", "What is the latest release of libfoo?");
  use("w1", "WebSearch", {{"query", "libfoo latest release"}});
  result("w1", true, "results");
  add("assistant", qb::Json::array({{{"type", "text"},
                                     {"text", "The latest libfoo release is 4.2.0, published on 2026-02-20 with a new "
                                              "streaming API; see https://libfoo.test/releases."}}}));
  add("user", "Now make the tests pass with it.");
  use("b1", "Bash", {{"command", "make test"}});
  result("b1", false, "error: undefined reference to `foo_stream_open'");
  use("b2", "Bash", {{"command", "make clean && make test"}});
  result("b2", true, "all 112 tests passed");
  add("assistant", qb::Json::array({{{"type", "text"}, {"text", "The tests pass now."}}}));
  return t;
}

std::string qb_program() {
  if (const char* chosen = std::getenv("QB_BENCH_QB"); chosen && *chosen) return chosen;
  return qb::testing::qb_path().string();
}

struct Home {
  std::map<std::string, std::string> env;
  fs::path stop_payload;
};

struct StopHookHomes {
  qb::testing::TempDir dir;
  std::map<int, Home> homes;

  StopHookHomes() {
    const fs::path project = dir / "app";
    fs::create_directories(project / ".git");
    const fs::path transcript = dir / "transcript.jsonl";
    qb::testing::write_file(transcript, turn_transcript());
    for (int length : kLengths) {
      const std::string name = std::to_string(length);
      const fs::path memory = dir / ("memory-" + name);
      qb::bench::make_learning_log(memory / "ledger.db", length);
      std::string log;
      for (int i = 0; i < length; ++i)
        log += qb::bench::learning_log_time(i).substr(0, 19) + "Z recall task s" + std::to_string(i % 97) +
               " project app: Local, 3 new, 812 chars\n";
      qb::testing::write_file(memory / "memory.log", log);
      Home home;
      // No summariser: the hook's own work is timed, not the start of a child.
      home.env = {{"QUILLBARROW_HOME", (dir / ("data-" + name)).string()},
                  {"QB_MEMORY_HOME", memory.string()},
                  {"QB_CLAUDE_BIN", (dir / "no-claude").string()},
                  {"LLM_API_KEY", ""}};
      const qb::Json session = {{"session_id", "bench"}, {"cwd", project.string()}};
      qb::Json prompt = session, stop = session;
      prompt["prompt"] = "Now make the tests pass with it.";
      stop["transcript_path"] = transcript.string();
      qb::testing::write_file(dir / ("prompt-" + name + ".json"), prompt.dump());
      home.stop_payload = dir / ("stop-" + name + ".json");
      qb::testing::write_file(home.stop_payload, stop.dump());
      // The session as it runs: its prompt, then a first stop that keeps the turn's research.
      qb::bench::run_quiet({qb_program(), "memory", "hook", "prompt"}, home.env, "/dev/null",
                           (dir / ("prompt-" + name + ".json")).string());
      qb::bench::run_quiet({qb_program(), "memory", "hook", "stop"}, home.env, "/dev/null", home.stop_payload.string());
      homes[length] = std::move(home);
    }
  }
};

void BM_StopHookByLogLength(benchmark::State& state) {
  static StopHookHomes homes;
  qb::bench::Samples samples;
  const std::string program = qb_program();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const int length = kLengths[(round + k) % 2];
        const Home& home = homes.homes.at(length);
        const auto t0 = Clock::now();
        if (qb::bench::run_quiet({program, "memory", "hook", "stop"}, home.env, "/dev/null",
                                 home.stop_payload.string()) != 0) {
          state.SkipWithError("the stop hook failed");
          return;
        }
        samples.add(std::to_string(length), std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
  }
  for (int length : kLengths) {
    const std::vector<double>& ms = samples.ms.at(std::to_string(length));
    state.counters["log" + std::to_string(length) + "_median_ms"] = qb::bench::Samples::median(ms);
    state.counters["log" + std::to_string(length) + "_spread_ms"] = qb::bench::Samples::spread(ms);
  }
  state.counters["ratio"] =
      qb::bench::Samples::median(samples.ms.at("10000")) / qb::bench::Samples::median(samples.ms.at("100"));
}
BENCHMARK(BM_StopHookByLogLength)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
