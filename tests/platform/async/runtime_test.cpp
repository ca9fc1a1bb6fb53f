// The asynchronous runtime: the command's error reaches the caller, and shutting down waits
// for blocking work that is still running.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/error.hpp"

namespace qb::async {
namespace {

TEST(Runtime, RunsTimersAndRethrowsTheCommandsError) {
  Runtime runtime;
  runtime.block_on([]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }());
  try {
    runtime.block_on([]() -> boost::asio::awaitable<void> {
      throw Error("boom");
      co_return;
    }());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "boom");
  }
}

TEST(Runtime, ShutdownWaitsForBlockingWork) {
  std::atomic<bool> released{false}, finished{false};
  {
    Runtime runtime;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
      boost::asio::post(runtime.blocking(), [&] {
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
      });
      co_return;
    }());
    EXPECT_FALSE(finished);
    released = true;
    runtime.shutdown();
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace qb::async
