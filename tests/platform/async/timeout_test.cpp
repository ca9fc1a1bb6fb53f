// The time limit around an awaited operation: what ends in time gives its value or its own error,
// what outlasts the limit is cancelled with the caller's message, and a caller that cancels the
// wait itself gets the operation's end rather than a time-out.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"

namespace qb::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Late : Error {
  using Error::Error;
};

// Waits on a timer of `wait`, then gives 7 or throws "broke".
asio::awaitable<int> after(std::chrono::milliseconds wait, bool breaks) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  if (breaks) throw Error("broke");
  co_return 7;
}

TEST(WithTimeout, GivesTheValueTheErrorOrTheTimeOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds limit;
    bool breaks;
    std::optional<int> value;
    std::string error;
  };
  const Case cases[] = {
      // A limit no stall of a loaded machine reaches, for the operations that end at once.
      {"in time", 0ms, 10min, false, 7, ""},
      {"its own error in time", 0ms, 10min, true, std::nullopt, "broke"},
      {"past the limit", 10min, 50ms, false, std::nullopt, "too slow"},
  };
  for (const Case& c : cases) {
    Runtime runtime(Runtime::CallerThread{});
    runtime.block_on([&]() -> asio::awaitable<void> {
      std::optional<int> value;
      std::string error;
      try {
        value = co_await with_timeout<Late>(after(c.wait, c.breaks), c.limit, "too slow");
      } catch (const Late& e) {
        error = e.what();
        EXPECT_EQ(c.wait, 10min) << "only a time-out is thrown as the caller's kind";
      } catch (const Error& e) {
        error = e.what();
      }
      EXPECT_EQ(value, c.value) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
    }());
  }
}

// An operation that ends in its own time once `go` is set, whatever cancellation asks of it.
asio::awaitable<int> when_told(const bool& go) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  while (!go) co_await asio::post(ex, asio::use_awaitable);
  co_return 7;
}

// A caller cancelling the wait (as a race against something else does) gets what the operation
// came to, though the limit's timer, cancelled with it, ends first: never "timed out".
TEST(WithTimeout, ACancelledWaitEndsAsItsOperationDoes) {
  Runtime runtime(Runtime::CallerThread{});
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Signal done(ex);
    bool go = false, ended = false;
    std::optional<int> value;
    std::string error;
    auto wait = [&]() -> asio::awaitable<void> {
      try {
        value = co_await with_timeout(when_told(go), 10min, "too slow");
      } catch (const std::exception& e) {
        error = e.what();
      }
      ended = true;
      done.notify();
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(ex, wait(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await asio::post(ex, asio::use_awaitable);
    cancel.emit(asio::cancellation_type::all);
    // Let the cancelled timer's end come first.
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    go = true;
    while (!ended) co_await done.wait();
    EXPECT_EQ(value, 7);
    EXPECT_EQ(error, "");
  }());
}

}  // namespace
}  // namespace qb::async
