// The coroutine mutex: waiters served in arrival order, a wait with a time limit, and a wait cut
// short by a time limit around it, which leaves the queue; on a context driven by several
// threads every hand-over reaches its waiter.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "platform/async/async_mutex.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timeout.hpp"
#include "testing/async_errors.hpp"
#include "testing/poll.hpp"

namespace qb::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> pause_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, WaitersInOrderWithLimitsAndCancellation) {
  Runtime runtime(Runtime::CallerThread{});
  runtime.block_on([&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    EXPECT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    std::vector<std::string> order;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = [&](std::string name) -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      order.push_back(name);
      co_await pause_for(10ms);
    };
    asio::co_spawn(ex, waiter("a"), asio::detached);
    asio::co_spawn(ex, waiter("b"), asio::detached);
    // A wait with a limit that passes gives nothing and leaves the queue as it was.
    auto start = Clock::now();
    EXPECT_FALSE(co_await mutex.lock_within(100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    // A wait cut short by a time limit around it leaves the queue too.
    std::string cut = co_await qb::testing::awaited_error_of(with_timeout(mutex.lock(), 50ms, "cut"));
    EXPECT_EQ(cut, "cut");
    asio::co_spawn(ex, waiter("c"), asio::detached);
    first->release();
    auto last = co_await mutex.lock_within(5s);
    EXPECT_TRUE(last);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  }());
}

// Coroutines on the runtime's own context (no strand) take the mutex in turn, many times each:
// a hand-over woken on another thread before its waiter has started waiting must still wake it.
TEST(AsyncMutex, EveryHandOverReachesItsWaiterAcrossThreads) {
  constexpr int kTasks = 8, kRounds = 20000;
  AsyncMutex mutex;
  std::atomic<int> done{0};
  int inside = 0;  // changed only by the holder
  bool overlapped = false;
  Runtime runtime(4);  // ended first: a task left waiting is dropped while what it uses is there
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        runtime.io(),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            overlapped |= ++inside != 1;
            --inside;
          }
          ++done;
        },
        asio::detached);
  }
  EXPECT_TRUE(qb::testing::poll_until([&] { return done == kTasks; }, 30s)) << done << " of " << kTasks << " ended";
  EXPECT_FALSE(overlapped);
  runtime.shutdown();
}

}  // namespace
}  // namespace qb::async
