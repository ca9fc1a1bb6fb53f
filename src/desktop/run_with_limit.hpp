// Running an outside program (a tool's version probe, an installer) for what it prints, within a
// whole number of seconds. Missing programs, time-outs and failures come back as data: the
// caller gets no output at all and decides what that means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/proc/child_process.hpp"

namespace qb::desktop {

struct ProgramOutput {
  std::string out;
  std::string err;
  uint32_t exit_code = 0;  // 128 + the signal number when a signal ended it
  bool success() const { return exit_code == 0; }
};

// Starts `program` (standard input from /dev/null, both outputs piped, in a process group of
// its own) and waits up to `limit_seconds`. Nothing when it cannot be started or has not ended
// by then; the whole group is killed in that case. A program that ended while something it
// started still holds its output open is answered at the limit with what was read so far, and
// that group is killed too: nothing is waited on past the limit. When it could not be started
// and `start_error` is given, the reason goes there (so a caller can tell it from the time-out).
std::optional<ProgramOutput> run_with_limit(SpawnOptions program, unsigned limit_seconds,
                                            std::string* start_error = nullptr);

}  // namespace qb::desktop
