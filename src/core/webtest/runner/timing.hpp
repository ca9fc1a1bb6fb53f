// Deadlines of the runner's waits: a limit far in the future stays a deadline instead of
// wrapping into the past, and the 100 ms poll every loop sleeps.
#pragma once

#include <chrono>
#include <thread>

namespace qb::core::webtest::runner {

inline constexpr std::chrono::milliseconds kPollInterval{100};

// now + `limit` on the monotonic clock, held at the clock's end when that would overflow.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  if (limit.count() <= 0) return now;
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Milliseconds as nanoseconds, held at the largest duration instead of overflowing.
inline std::chrono::nanoseconds saturating_ms(uint64_t ms) {
  constexpr uint64_t most = uint64_t(std::chrono::nanoseconds::max().count()) / 1'000'000;
  return ms >= most ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(int64_t(ms) * 1'000'000);
}

inline bool before(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() < deadline;
}

inline void poll_sleep() { std::this_thread::sleep_for(kPollInterval); }

}  // namespace qb::core::webtest::runner
