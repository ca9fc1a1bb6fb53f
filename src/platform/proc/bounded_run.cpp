/*
 * Both entry points spawn a child with pipes, drain them through read_pipes and then settle how
 * the child ended. Draining comes before waiting, because a program blocked on a full pipe would
 * never exit. run_bounded shares one deadline between reading and exiting, then kills the group;
 * run_captured has no deadline and simply waits.
 */
#include "platform/proc/bounded_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"

namespace qb {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
constexpr auto kPoll = 20ms;

// Reads both pipes (either may be closed) until each ends or `deadline` passes, keeping at most
// `max_output` bytes of each; later bytes are read and dropped.
void read_pipes(std::array<UniqueFd, 2>& pipes, std::array<std::string*, 2> into,
                std::optional<Clock::time_point> deadline, size_t max_output) {
  char buffer[8192];
  while (pipes[0] || pipes[1]) {
    // Without a deadline poll waits for as long as it takes; with one, each wait is at most kPoll:
    // 500 ms left waits 20, 7 ms left waits 7.
    int wait = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= 0ms) return;
      wait = static_cast<int>(std::min(left, std::chrono::milliseconds(kPoll)).count());
    }
    std::array<pollfd, 2> fds{};
    // poll ignores a negative descriptor and leaves its revents at 0, so a closed or absent pipe
    // keeps its slot.
    for (size_t i = 0; i < 2; ++i) fds[i] = pollfd{pipes[i] ? pipes[i].get() : -1, POLLIN, 0};
    int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read_some(fds[i].fd, buffer);
      // A hang-up can arrive with bytes still buffered, so the pipe is closed only once a read
      // brings nothing.
      if (n <= 0) {
        pipes[i].reset();
      } else if (into[i]->size() < max_output) {
        // With max_output 10 and 8 bytes held, a read of 5 adds 2.
        into[i]->append(buffer, std::min(static_cast<size_t>(n), max_output - into[i]->size()));
      }
    }
  }
}

}  // namespace

std::optional<BoundedOutput> run_bounded(SpawnOptions options, std::chrono::milliseconds limit, size_t max_output,
                                         std::string* start_error) {
  options.pipe_stdout = true;
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::spawn(options));
  } catch (const std::exception& e) {
    if (start_error) *start_error = chain_text(e);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + limit;
  BoundedOutput result;
  std::array<UniqueFd, 2> pipes{child->take_stdout(), options.pipe_stderr ? child->take_stderr() : UniqueFd()};
  read_pipes(pipes, {&result.output, &result.err}, deadline, max_output);
  // Output ended: give the program what is left of the limit to exit.
  for (;;) {
    try {
      // Checked before the clock, so a limit already used up by reading still gets one look.
      result.status = child->try_wait();
      result.exited = result.status.has_value();
    } catch (const std::exception&) {
      break;
    }
    if (result.exited || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  child->kill_and_reap();  // the group: whatever the program left running in it
  return result;
}

CapturedRun run_captured(SpawnOptions options) {
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.discard_stderr = false;
  ChildProcess child = ChildProcess::spawn(options);
  std::array<UniqueFd, 2> pipes{child.take_stdout(), child.take_stderr()};
  CapturedRun result;
  // Returns only when no process holds a write end any more, descendants of the program included.
  read_pipes(pipes, {&result.out, &result.err}, std::nullopt, SIZE_MAX);
  result.status = child.wait();
  return result;
}

}  // namespace qb
