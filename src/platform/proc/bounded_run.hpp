// Running a helper program for what it prints, within a time limit: its output is read until
// it ends or the limit passes, the program is then given what is left of the limit to exit,
// and its whole process group is killed and reaped before the call returns, so nothing it
// started (a daemon, a hung child) outlives the call or holds the caller up.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/proc/child_process.hpp"

namespace qb {

struct BoundedOutput {
  std::string output;  // at most the size asked for; later bytes are read and dropped
  std::string err;  // standard error, likewise, when the options pipe it
  bool exited = false;  // the program ended by itself within the limit
  std::optional<ExitStatus> status;  // how it ended, when it did so within the limit
};

// Starts `options` with its standard output piped (other settings as given; standard error is
// collected too when `options.pipe_stderr`) and collects at most `max_output` bytes of each
// within `limit`. Nothing when the program cannot be started; the reason then goes to
// `start_error` when given, so a caller can tell it from a time-out.
std::optional<BoundedOutput> run_bounded(SpawnOptions options, std::chrono::milliseconds limit, size_t max_output,
                                         std::string* start_error = nullptr);

// A program run to its end, however long it takes, with both outputs collected whole.
struct CapturedRun {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Starts `options` with standard output and error piped and reads both until the program ends.
// Throws the start error of ChildProcess::spawn.
CapturedRun run_captured(SpawnOptions options);

}  // namespace qb
