#include "platform/proc/bounded_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

namespace qb {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
constexpr auto kPoll = 20ms;
}

std::optional<BoundedOutput> run_bounded(SpawnOptions options, std::chrono::milliseconds limit, size_t max_output) {
  options.pipe_stdout = true;
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::spawn(options));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + limit;
  UniqueFd out = child->take_stdout();
  BoundedOutput result;
  char buffer[8192];
  for (bool ended = false; !ended;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{out.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kPoll)).count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else if (result.output.size() < max_output) {
      result.output.append(buffer, std::min(static_cast<size_t>(n), max_output - result.output.size()));
    }
  }
  // Output ended: give the program what is left of the limit to exit.
  for (;;) {
    try {
      result.status = child->try_wait();
      result.exited = result.status.has_value();
    } catch (const std::exception&) {
      break;
    }
    if (result.exited || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  try {
    child->kill();  // the group: whatever the program left running in it
  } catch (const std::exception&) {
  }
  try {
    child->wait();
  } catch (const std::exception&) {
  }
  return result;
}

CapturedRun run_captured(SpawnOptions options) {
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.discard_stderr = false;
  ChildProcess child = ChildProcess::spawn(options);
  std::array<UniqueFd, 2> pipes{child.take_stdout(), child.take_stderr()};
  CapturedRun result;
  std::array<std::string*, 2> into{&result.out, &result.err};
  char buffer[8192];
  while (pipes[0] || pipes[1]) {
    std::array<pollfd, 2> fds{};
    for (size_t i = 0; i < 2; ++i) fds[i] = pollfd{pipes[i] ? pipes[i].get() : -1, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipes[i].reset();
      } else {
        into[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  result.status = child.wait();
  return result;
}

}  // namespace qb
