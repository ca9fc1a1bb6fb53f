// The coroutine mutex: waiters served in arrival order, a wait with a time limit, and a wait cut
// short by a time limit around it, which leaves the queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "platform/async/async_mutex.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timeout.hpp"
#include "testing/async_errors.hpp"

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

}  // namespace
}  // namespace qb::async
