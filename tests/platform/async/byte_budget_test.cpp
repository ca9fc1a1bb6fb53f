// The shared byte budget: takers served in arrival order even when a later one would fit, a
// taker cut short by a time limit leaves the line, and one asking more than the whole budget
// waits for all of it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

#include "platform/async/byte_budget.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timeout.hpp"
#include "testing/async_errors.hpp"

namespace qb::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ByteBudget, TakersInArrivalOrderAndACutTakerLeavesTheLine) {
  Runtime runtime(Runtime::CallerThread{});
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    ByteBudget budget(ex, 100);
    ByteBudget::Lease first = co_await budget.take(60);
    EXPECT_EQ(budget.free(), 40u);
    std::vector<std::string> order;
    std::vector<ByteBudget::Lease> held;
    Signal took(ex);
    auto taker = [&](std::string name, size_t bytes) -> asio::awaitable<void> {
      held.push_back(co_await budget.take(bytes));
      order.push_back(name);
      took.notify();
    };
    asio::co_spawn(ex, taker("fifty", 50), asio::detached);
    // Ten would fit now, but waits behind the fifty.
    asio::co_spawn(ex, taker("ten", 10), asio::detached);
    const std::string cut = co_await qb::testing::awaited_error_of(with_timeout(budget.take(1), 50ms, "cut"));
    EXPECT_EQ(cut, "cut");
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(budget.free(), 40u);
    first.release();
    while (order.size() < 2) co_await took.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"fifty", "ten"}));
    EXPECT_EQ(budget.free(), 40u);

    // More than the whole budget takes all of it, once the others have given theirs back.
    asio::co_spawn(ex, taker("all", 1000), asio::detached);
    held.clear();
    while (order.size() < 3) co_await took.wait();
    EXPECT_EQ(budget.free(), 0u);
    held.clear();
    EXPECT_EQ(budget.free(), 100u);
  }());
}

}  // namespace
}  // namespace qb::async
