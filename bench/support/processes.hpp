// Whole-process timing for benchmarks: running a program quietly, and timing two programs side by
// side in one loop so that machine noise hits both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qb::bench {

// Runs `argv` (looked up on PATH when it has no slash) with stdout and stderr sent to /dev/null
// and waits for it; returns its exit status, or -1 when it could not start or did not exit.
// `env` sets variables over this process's environment; `out` receives stdout instead; `in` is
// read as stdin.
int run_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              const std::string& out = "/dev/null", const std::string& in = "/dev/null");

// Starts `argv` as run_quiet does, without waiting; returns its pid, or -1 when it could not start.
pid_t start_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::string& out = "/dev/null", const std::string& in = "/dev/null");

// Sends `signal` to `pid` and waits for it to end; returns its exit status, or -1.
int stop_process(pid_t pid, int signal);

// Times `ours` and `theirs` in turn (in_turn) for every iteration of `state` and reports
// "{ours_name}_ms", "{theirs_name}_ms" and "ratio" (ours / theirs) as counters.
void time_side_by_side(benchmark::State& state, const std::vector<std::string>& ours,
                       const std::vector<std::string>& theirs, const std::string& ours_name,
                       const std::string& theirs_name);

}  // namespace qb::bench
