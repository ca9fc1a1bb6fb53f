// The arrival-order mutex: waiters get it in the order they came, and its holder can step out
// while it waits for something slow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/fifo_mutex.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"

namespace qb::async {
namespace {

using namespace std::chrono_literals;

// Waits until the thread that notes its id in `id` waits for its turn; false after 15 s.
bool waits_in_line(const std::atomic<pid_t>& id) {
  return qb::testing::poll_until([&] { return id != 0 && qb::testing::thread_blocked_in(id) == SYS_futex; }, 15s, 1ms);
}

TEST(FifoMutex, WaitersGetItInArrivalOrder) {
  FifoMutex m;
  m.lock();
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::vector<std::atomic<pid_t>> ids(5);
  for (int k = 0; k < 5; ++k) {
    std::atomic<pid_t>& id = ids[k];
    waiters.emplace_back([&, k] {
      id = ::gettid();
      std::lock_guard<FifoMutex> hold(m);
      std::lock_guard<std::mutex> lock(order_lock);
      order.push_back(k);
    });
    EXPECT_TRUE(waits_in_line(id));  // the next one comes later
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
    std::atomic<pid_t> third_id{0};
    std::thread third([&] {
      third_id = ::gettid();
      std::lock_guard<FifoMutex> inner(m);
      third_in = true;
    });
    EXPECT_TRUE(waits_in_line(third_id));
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
  std::atomic<pid_t> after_id{0};
  std::thread after([&] {
    after_id = ::gettid();
    std::lock_guard<FifoMutex> inner(m);
    got = true;
  });
  EXPECT_TRUE(waits_in_line(after_id));
  EXPECT_FALSE(got);
  m.unlock();
  after.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace qb::async
