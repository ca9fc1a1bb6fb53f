/*
 * Runs a program through run_bounded with its pipe settings forced, and folds the result into the
 * two outputs and one exit code.
 */
#include "desktop/run_with_limit.hpp"

#include <chrono>
#include <cstdint>

#include "platform/proc/bounded_run.hpp"

namespace qb::desktop {

std::optional<ProgramOutput> run_with_limit(SpawnOptions program, unsigned limit_seconds, std::string* start_error) {
  program.pipe_stdin = false;
  program.pipe_stderr = true;
  program.discard_stderr = false;
  auto run = run_bounded(std::move(program), std::chrono::seconds(limit_seconds), SIZE_MAX, start_error);
  if (!run || !run->exited) return std::nullopt;
  ProgramOutput output;
  output.out = std::move(run->output);
  output.err = std::move(run->err);
  const ExitStatus& status = *run->status;
  // A signal 9 gives 128 + 9 = 137; with neither code nor signal the result is 128, still no
  // success.
  output.exit_code = status.code ? static_cast<uint32_t>(*status.code) : 128u + static_cast<uint32_t>(status.signal.value_or(0));
  return output;
}

}  // namespace qb::desktop
