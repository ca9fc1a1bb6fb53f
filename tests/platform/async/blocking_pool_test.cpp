// The blocking pool: threads start only as work arrives and end once idle, work never waits on
// other work below the pool's size nor finds a leaving thread counted as free, and its executor
// serves the usual asio uses (any_io_executor, timers, join).
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/async/blocking_pool.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"

namespace qb::async {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // generous: tests run many at a time

TEST(BlockingPool, StartsAThreadOnlyWhenWorkFindsNoneFree) {
  BlockingPool pool(16);
  EXPECT_EQ(pool.thread_count(), 0u);
  // Runs a piece and gives the id of the thread that ran it.
  auto run_one = [&]() -> pid_t {
    std::promise<pid_t> ran;
    boost::asio::post(pool, [&] { ran.set_value(::gettid()); });
    auto id = ran.get_future();
    if (id.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the piece did not run";
      return 0;
    }
    return id.get();
  };
  pid_t worker = run_one();
  EXPECT_EQ(pool.thread_count(), 1u);
  // Work handed over one piece after another, each done before the next, reuses the thread (a
  // piece handed over while the last one's function is still returning may start a second).
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(testing::poll_until([&] { return testing::thread_blocked_in(worker) == SYS_futex; }, kPatience, 1ms))
        << "the thread did not go back to wait for work";
    worker = run_one();
  }
  EXPECT_LT(pool.thread_count(), 5u);
}

// Pieces of work that wait for each other all run at once up to the pool's size; one more waits
// for a free thread rather than starting a thread beyond the size.
TEST(BlockingPool, WorkWaitingOnOtherWorkRunsSideBySideUpToTheSize) {
  constexpr std::size_t kSize = 6;
  BlockingPool pool(kSize);
  std::latch all_in(kSize);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (std::size_t i = 0; i < kSize; ++i)
    boost::asio::post(pool, [&] {
      all_in.count_down();
      EXPECT_TRUE(testing::poll_until([&] { return release.load(); }, kPatience, 1ms));
      ++done;
    });
  std::promise<void> extra_ran;
  auto arrived = std::async(std::launch::async, [&] { all_in.wait(); });
  ASSERT_EQ(arrived.wait_for(kPatience), std::future_status::ready) << "the work starved";
  // A thread started for it would be there once the post returns.
  const auto threads = testing::own_threads();
  boost::asio::post(pool, [&] { extra_ran.set_value(); });
  EXPECT_EQ(testing::own_threads(), threads);
  auto extra = extra_ran.get_future();
  EXPECT_EQ(extra.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(pool.thread_count(), kSize);
  release = true;
  EXPECT_EQ(extra.wait_for(kPatience), std::future_status::ready);
  pool.join();
  EXPECT_EQ(done, static_cast<int>(kSize));
  EXPECT_EQ(pool.thread_count(), kSize);
}

std::atomic<std::size_t> steps_taken_leaving{0};

// Threads that have waited their idle time without work end, gone from the process and from the
// count, each running the leaving step once; work after that starts one again.
TEST(BlockingPool, IdleThreadsEndAndWorkStartsThemAgain) {
  constexpr std::size_t kBusy = 4;
  BlockingPool pool(8, 20ms);
  steps_taken_leaving = 0;
  pool.on_leaving([] { ++steps_taken_leaving; });
  std::latch all_in(kBusy);
  std::mutex mutex;
  std::set<pid_t> workers;
  std::atomic<std::size_t> done{0};
  for (std::size_t i = 0; i < kBusy; ++i)
    boost::asio::post(pool, [&] {
      {
        std::lock_guard lock(mutex);
        workers.insert(::gettid());
      }
      all_in.arrive_and_wait();  // each waits for the others: one thread each
      ++done;
    });
  ASSERT_TRUE(testing::poll_until([&] { return done == kBusy; }, kPatience, 1ms));
  EXPECT_EQ(workers.size(), kBusy);
  EXPECT_TRUE(testing::poll_until([&] { return pool.thread_count() == 0; }, kPatience, 1ms));
  EXPECT_TRUE(testing::poll_until(
      [&] {
        const auto now = testing::own_threads();
        return std::none_of(workers.begin(), workers.end(), [&](pid_t t) { return now.contains(t); });
      },
      kPatience, 1ms))
      << "the threads are still there";
  EXPECT_EQ(steps_taken_leaving, kBusy);
  std::promise<void> ran;
  boost::asio::post(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

// Work handed over from more threads than the pool has while its threads keep leaving (an idle
// time of a microsecond: each leaves whenever the queue is empty a moment) always finds a thread:
// none is counted as free while it leaves.
TEST(BlockingPool, WorkArrivingAsThreadsLeaveStillRuns) {
  constexpr std::size_t kSize = 2;
  BlockingPool pool(kSize, 1us);
  constexpr int kHanders = 8, kPieces = 1000;
  auto hand_over = [&](int seed) {
    std::minstd_rand gaps(static_cast<unsigned>(seed) + 1);
    for (int i = 0; i < kPieces; ++i) {
      std::promise<void> ran;
      boost::asio::post(pool, [&] { ran.set_value(); });
      if (ran.get_future().wait_for(kPatience) != std::future_status::ready) return i;
      for (unsigned n = gaps() % 16; n > 0; --n) std::this_thread::yield();
    }
    return kPieces;
  };
  std::vector<std::future<int>> handers;
  for (int h = 0; h < kHanders; ++h) handers.push_back(std::async(std::launch::async, hand_over, h));
  for (auto& h : handers) EXPECT_EQ(h.get(), kPieces) << "a piece found no thread";
  EXPECT_LE(pool.thread_count(), kSize);
}

// Work dispatched from a pool thread runs there at once, without a thread of its own.
TEST(BlockingPool, DispatchFromThePoolRunsInPlace) {
  BlockingPool pool(4);
  std::promise<bool> same_thread;
  boost::asio::post(pool, [&] {
    const auto outer = std::this_thread::get_id();
    boost::asio::dispatch(pool.get_executor(), [&, outer] { same_thread.set_value(std::this_thread::get_id() == outer); });
  });
  auto result = same_thread.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(pool.thread_count(), 1u);
}

// As an any_io_executor: a coroutine awaits blocking work, and a timer made on the pool's
// executor fires; join waits for work that work queued.
TEST(BlockingPool, ServesAsAnIoExecutorAndJoinWaitsForQueuedWork) {
  BlockingPool pool(4);
  const boost::asio::any_io_executor executor = pool.get_executor();
  auto answer = [] { return 42; };
  auto awaited = boost::asio::co_spawn(
      executor, [&]() -> boost::asio::awaitable<int> { co_return co_await run_blocking(pool, answer); },
      boost::asio::use_future);
  ASSERT_EQ(awaited.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(awaited.get(), 42);

  std::promise<void> fired;
  boost::asio::steady_timer timer(executor, 5ms);
  timer.async_wait([&](boost::system::error_code) { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);

  std::atomic<bool> second{false}, joining{false};
  const pid_t caller = ::gettid();
  boost::asio::post(pool, [&] {
    // Once the caller waits in join.
    EXPECT_TRUE(testing::poll_until([&] { return joining && testing::thread_blocked_in(caller) != -1; }, kPatience, 1ms));
    boost::asio::post(pool, [&] {
      std::this_thread::sleep_for(20ms);  // a piece that takes a while: join waits it out
      second = true;
    });
  });
  joining = true;
  pool.join();
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace qb::async
