// Whole-process timing for benchmarks: running a program quietly, and timing two programs side by
// side in one loop so that machine noise hits both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace qb::bench {

// Runs `argv` (looked up on PATH when it has no slash) with stdout and stderr sent to /dev/null
// and waits for it; returns its exit status, or -1 when it could not start or did not exit.
int run_quiet(const std::vector<std::string>& argv);

// Times `ours` and `theirs` alternately for every iteration of `state` and reports
// "{ours_name}_ms", "{theirs_name}_ms" and "ratio" (ours / theirs) as counters.
void time_side_by_side(benchmark::State& state, const std::vector<std::string>& ours,
                       const std::vector<std::string>& theirs, const std::string& ours_name,
                       const std::string& theirs_name);

}  // namespace qb::bench
