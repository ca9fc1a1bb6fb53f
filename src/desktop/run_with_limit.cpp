#include "desktop/run_with_limit.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/error.hpp"

namespace qb::desktop {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// What the reader threads collect; shared, since a reader may outlive the call.
struct PipeReads {
  std::mutex mutex;
  std::condition_variable done_changed;
  std::string bytes[2];
  int done = 0;
};

// Reads one pipe to its end (read errors end it with what was read so far).
void read_pipe(UniqueFd pipe, std::shared_ptr<PipeReads> reads, int index) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(reads->mutex);
    reads->bytes[index].append(buffer, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(reads->mutex);
    ++reads->done;
  }
  reads->done_changed.notify_all();
}

void kill_and_reap(ChildProcess& child) {
  try {
    child.kill();
  } catch (const std::exception&) {
  }
  try {
    child.wait();
  } catch (const std::exception&) {
  }
}

}  // namespace

std::optional<ProgramOutput> run_with_limit(SpawnOptions program, unsigned limit_seconds, std::string* start_error) {
  program.pipe_stdin = false;
  program.pipe_stdout = true;
  program.pipe_stderr = true;
  program.discard_stderr = false;
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::spawn(program));
  } catch (const std::exception& e) {
    if (start_error) *start_error = chain_text(e);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(limit_seconds);
  auto reads = std::make_shared<PipeReads>();
  try {
    std::thread(read_pipe, child->take_stdout(), reads, 0).detach();
    std::thread(read_pipe, child->take_stderr(), reads, 1).detach();
  } catch (const std::system_error&) {
    kill_and_reap(*child);
    return std::nullopt;
  }

  std::optional<ExitStatus> status;
  for (;;) {
    try {
      status = child->try_wait();
    } catch (const std::exception&) {
      kill_and_reap(*child);
      return std::nullopt;
    }
    if (status) break;
    if (Clock::now() >= deadline) {
      kill_and_reap(*child);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  ProgramOutput output;
  {
    std::unique_lock lock(reads->mutex);
    // Something the program started may keep its pipes open: wait for them only up to the limit.
    reads->done_changed.wait_until(lock, deadline, [&] { return reads->done == 2; });
    output.out = reads->bytes[0];
    output.err = reads->bytes[1];
  }
  // The group goes either way: whatever the program left running in it ends with the call.
  kill_and_reap(*child);
  output.exit_code = status->code ? static_cast<uint32_t>(*status->code) : 128u + static_cast<uint32_t>(status->signal.value_or(0));
  return output;
}

}  // namespace qb::desktop
