// The arrival-order mutex: waiters get it in the order they came, and its holder can step out
// while it waits for something slow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/fifo_mutex.hpp"

namespace qb::async {
namespace {

using namespace std::chrono_literals;

TEST(FifoMutex, WaitersGetItInArrivalOrder) {
  FifoMutex m;
  m.lock();
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int k = 0; k < 5; ++k) {
    waiters.emplace_back([&, k] {
      std::lock_guard<FifoMutex> hold(m);
      std::lock_guard<std::mutex> lock(order_lock);
      order.push_back(k);
    });
    std::this_thread::sleep_for(100ms);  // the next one comes clearly later
  }
  m.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoMutex, TheHolderStepsOutWhileItWaits) {
  FifoMutex m;
  std::atomic<bool> other_had_it{false};
  std::thread other;
  {
    std::lock_guard<FifoMutex> hold(m);
    m.unlocked([&] {
      // While the holder waits here, another caller gets the lock and is done with it.
      other = std::thread([&] {
        std::lock_guard<FifoMutex> inner(m);
        other_had_it = true;
      });
      other.join();
    });
    EXPECT_TRUE(other_had_it);
    // Held again: a third caller waits until the end of this scope.
    std::atomic<bool> third_in{false};
    std::thread third([&] {
      std::lock_guard<FifoMutex> inner(m);
      third_in = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third_in);
    m.unlock();
    third.join();
    EXPECT_TRUE(third_in);
    m.lock();  // for the guard to release
  }
  // A thread that does not hold it just runs the function; errors pass through with the lock
  // held again.
  bool ran = false;
  m.unlocked([&] { ran = true; });
  EXPECT_TRUE(ran);
  m.lock();
  EXPECT_THROW(m.unlocked([] { throw std::runtime_error("slow call failed"); }), std::runtime_error);
  std::atomic<bool> got{false};
  std::thread after([&] {
    std::lock_guard<FifoMutex> inner(m);
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  m.unlock();
  after.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace qb::async
