// Waiting for what another thread or process does: the test names the condition it expects and
// a limit, and the condition is looked at again every `step` until it holds. A test waits this
// way for the event it expects, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace qb::testing {

// True as soon as `done()` holds; false when it still does not once `limit` has passed (looked at
// once more after the last pause). The answer is the test's to check.
template <class Done>
[[nodiscard]] bool poll_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace qb::testing
