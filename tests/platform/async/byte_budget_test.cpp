// The shared byte budget: takers served in arrival order even when a later one would fit, a
// taker cut short by a time limit leaves the line, and one asking more than the whole budget
// waits for all of it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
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

// Taking at once succeeds only as take() would at once: with the bytes free and nobody in line
// before it, so a small taker never passes a waiting larger one.
TEST(ByteBudget, TryTakeOnlyWhenFreeAndNobodyWaits) {
  Runtime runtime(Runtime::CallerThread{});
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    ByteBudget budget(ex, 100);
    std::optional<ByteBudget::Lease> first = budget.try_take(60);
    EXPECT_TRUE(first);
    EXPECT_EQ(budget.free(), 40u);
    EXPECT_FALSE(budget.try_take(50));
    EXPECT_EQ(budget.free(), 40u);
    std::optional<ByteBudget::Lease> waited;
    Signal took(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          waited = co_await budget.take(50);
          took.notify();
        },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(budget.try_take(10));  // it fits, but the fifty came first
    first.reset();
    while (!waited) co_await took.wait();
    EXPECT_EQ(budget.free(), 50u);
    std::optional<ByteBudget::Lease> all = budget.try_take(1000);  // the whole budget at most
    EXPECT_FALSE(all);
    waited.reset();
    all = budget.try_take(1000);
    EXPECT_TRUE(all);
    EXPECT_EQ(budget.free(), 0u);
    all.reset();
    EXPECT_EQ(budget.free(), 100u);
  }());
}

}  // namespace
}  // namespace qb::async
