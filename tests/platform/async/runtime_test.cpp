// The asynchronous runtime: the command's error reaches the caller, shutting down waits for
// blocking work that is still running, and blocking work awaited from a coroutine.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/async/blocking.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"

namespace qb::async {
namespace {

// A command's error comes out of block_on as it was thrown.
void expect_command_error_rethrown(Runtime& runtime) {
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

TEST(Runtime, RunsTimersAndRethrowsTheCommandsError) {
  Runtime runtime;
  runtime.block_on([]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }());
  expect_command_error_rethrown(runtime);
}

TEST(Runtime, ShutdownWaitsForBlockingWork) {
  std::atomic<bool> released{false}, finished{false};
  {
    Runtime runtime;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
      boost::asio::post(runtime.blocking(), [&] {
        EXPECT_TRUE(qb::testing::poll_until([&] { return released.load(); }, std::chrono::seconds(15), std::chrono::milliseconds(1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // still at work when the shutdown begins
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

// Blocking work runs on the blocking pool and the coroutine resumes on its own thread with the
// result or the error.
TEST(Runtime, RunBlockingResumesWithTheResultOrTheError) {
  Runtime runtime(1);
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    auto answer = [&] {
      ran_on = std::this_thread::get_id();
      return std::string(40, 'a');  // a result that owns memory
    };
    const std::string value = co_await run_blocking(runtime.blocking(), answer);
    EXPECT_EQ(value, std::string(40, 'a'));
    EXPECT_NE(ran_on, io_thread);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
    auto failing = [] { throw Error("blocked and failed"); };
    try {
      co_await run_blocking(runtime.blocking(), failing);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "blocked and failed");
    }
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
  }());
}

// The pool given as an executor; a named closure that owns what it holds is used in place (not
// copied nor moved out), a temporary one that captures by reference is taken as it comes.
TEST(Runtime, RunBlockingTakesAnExecutorAndANamedOrATemporaryClosure) {
  Runtime runtime(1);
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    const boost::asio::any_io_executor pool = runtime.blocking().get_executor();
    const auto io_thread = std::this_thread::get_id();
    auto owning = [text = std::make_unique<std::string>(40, 'c')] { return *text; };
    EXPECT_EQ(co_await run_blocking(pool, owning), std::string(40, 'c'));
    EXPECT_EQ(owning(), std::string(40, 'c'));
    std::thread::id ran_on;
    co_await run_blocking(pool, [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, io_thread);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
  }());
}


// Driven by the caller: the task runs on the thread that waits, its error reaches it, blocking
// work hands its result back, and shutting down serves what blocking work still posts.
TEST(Runtime, CallerThreadRunsTheTaskOnTheWaitingThread) {
  Runtime runtime(Runtime::CallerThread{});
  const auto caller = std::this_thread::get_id();
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto answer = [] { return std::string(40, 'b'); };
    const std::string value = co_await run_blocking(runtime.blocking(), answer);
    EXPECT_EQ(value, std::string(40, 'b'));
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }());
  expect_command_error_rethrown(runtime);
  std::atomic<bool> served{false}, shutting{false};
  const pid_t waiter = ::gettid();
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    boost::asio::post(runtime.blocking(), [&] {
      // Once the caller waits inside the shutdown.
      EXPECT_TRUE(qb::testing::poll_until([&] { return shutting && qb::testing::thread_blocked_in(waiter) != -1; }));
      // Waits for the io_context to run this: a shutdown that stopped serving it would hang.
      std::promise<void> ran;
      boost::asio::post(runtime.io(), [&] {
        served = true;
        ran.set_value();
      });
      ran.get_future().wait();
    });
    co_return;
  }());
  shutting = true;
  runtime.shutdown();
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace qb::async
