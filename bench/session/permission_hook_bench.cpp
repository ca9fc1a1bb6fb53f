// The permission hook runs as a fresh process on every tool call of a coding agent: `qb memory
// hook permission` with a payload, over a data folder with a 1,000-record trust.json and a
// 1,000,000-line grades.jsonl, against `qb --version` and /bin/true, the three alternated run by
// run. The payload is the heaviest common case: a trusted edit that is allowed, so the record is
// refreshed (trust.json read, merged and rewritten) and one log line appended.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "support/processes.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;

fs::path qb_for_hook_bench() {
  if (const char* dir = std::getenv("QB_TEST_BIN"); dir && *dir) return fs::path(dir) / "qb";
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "qb";
}

struct HookData {
  qb::testing::TempDir dir;
  fs::path data = dir / "data";
  fs::path project = dir / "project";
  fs::path payload = dir / "payload.json";

  HookData() {
    fs::create_directories(data);
    fs::create_directories(project);
    std::ofstream(data / "sessions.json") << R"({"settings": {"permissions": "balanced"}, "sessions": []})";
    const std::string recent = qb::rfc3339_text(qb::now() - std::chrono::hours(24));
    std::string trust = "{\n  \"" + project.string() + "\": {";
    for (int i = 0; i < 1000; ++i) {
      const std::string signature = i == 0 ? "edit:*.txt" : "cmd:tool" + std::to_string(i);
      trust += std::string(i ? "," : "") + "\n    \"" + signature +
               "\": {\n      \"approvals\": 3,\n      \"denials\": 0,\n      \"last_approved_at\": \"" + recent +
               "\",\n      \"always\": false\n    }";
    }
    trust += "\n  }\n}";
    std::ofstream(data / "trust.json") << trust;
    std::ofstream log(data / "grades.jsonl");
    const std::string line = R"({"at":"2026-01-02T03:04:05.123+00:00","session":"s","project":")" + project.string() +
                             R"(","tool":"Bash","signature":"cmd:ls","grade":"G0","reason":"reads only","would":"allow","auto":"allow","answer":null})"
                             "\n";
    for (int i = 0; i < 1000000; ++i) log << line;
    std::ofstream(payload) << R"({"cwd":")" << project.string()
                           << R"(","tool_name":"Edit","session_id":"bench","tool_input":{"file_path":"notes.txt"}})";
  }
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
// The spread as the distance between the first and third quartiles.
double quartile_spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 3 / 4] - v[v.size() / 4];
}

void BM_PermissionHookVsVersion(benchmark::State& state) {
  HookData d;
  const std::string qb = qb_for_hook_bench().string();
  const std::map<std::string, std::string> env = {{"QUILLBARROW_HOME", d.data.string()},
                                                  {"HOME", (d.dir / "home").string()}};
  const fs::path answer = d.dir / "answer.json";
  using clock = std::chrono::steady_clock;
  auto time_ms = [](auto&& run) {
    const auto t0 = clock::now();
    run();
    return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  };
  std::vector<double> hook, version, truth;
  size_t round = 0;
  for (auto _ : state) {
    auto run_hook = [&] {
      if (qb::bench::run_quiet({qb, "memory", "hook", "permission"}, env, answer.string(), d.payload.string()) != 0)
        state.SkipWithError("the hook failed");
    };
    auto run_version = [&] { qb::bench::run_quiet({qb, "--version"}, env); };
    auto run_true = [&] { qb::bench::run_quiet({"/bin/true"}); };
    // The order rotates so that no side always runs first.
    switch (round++ % 3) {
      case 0: hook.push_back(time_ms(run_hook)); version.push_back(time_ms(run_version)); truth.push_back(time_ms(run_true)); break;
      case 1: version.push_back(time_ms(run_version)); truth.push_back(time_ms(run_true)); hook.push_back(time_ms(run_hook)); break;
      default: truth.push_back(time_ms(run_true)); hook.push_back(time_ms(run_hook)); version.push_back(time_ms(run_version)); break;
    }
  }
  std::ifstream in(answer);
  const std::string printed((std::istreambuf_iterator<char>(in)), {});
  if (printed.find(R"("behavior":"allow")") == std::string::npos) state.SkipWithError("the hook did not allow");
  state.counters["hook_median_ms"] = median_of(hook);
  state.counters["hook_spread_ms"] = quartile_spread(hook);
  state.counters["version_median_ms"] = median_of(version);
  state.counters["version_spread_ms"] = quartile_spread(version);
  state.counters["true_median_ms"] = median_of(truth);
  state.counters["true_spread_ms"] = quartile_spread(truth);
  state.counters["hook_over_version"] = median_of(hook) / median_of(version);
}

BENCHMARK(BM_PermissionHookVsVersion)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

