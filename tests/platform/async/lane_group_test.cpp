#include "platform/async/lane_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"

namespace qb::async {
namespace {

using namespace std::chrono_literals;

// Jobs that each wait for all the others to have started can only end on threads of their own.
TEST(LaneGroup, JobsRunSideBySideOnThreadsBesideTheCaller) {
  LaneGroup lanes(4, 16);
  std::mutex mutex;
  std::condition_variable all_in;
  int started = 0;
  bool met = true;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 4; ++i)
    lanes.post([&] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++started;
      all_in.notify_all();
      if (!all_in.wait_for(lock, 10s, [&] { return started == 4; })) met = false;
    });
  lanes.finish();
  EXPECT_TRUE(met);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Waits until `flag` is set (by another thread); false after 15 s.
bool flag_set(const std::atomic<bool>& flag) {
  return qb::testing::poll_until([&] { return flag.load(); }, 15s, 1ms);
}

// Waits until the thread that notes its id in `giver` waits for a lock or a condition: for room in the
// queue, once it is inside post.
bool waits_in_post(const std::atomic<pid_t>& giver) {
  return qb::testing::poll_until([&] { return giver != 0 && qb::testing::thread_blocked_in(giver) == SYS_futex; });
}

TEST(LaneGroup, OneThreadRunsTheJobsInTheOrderGivenAndPostWaitsForRoom) {
  LaneGroup lane(1, 2);
  std::vector<int> order;
  std::atomic<bool> taken{false}, release{false};
  lane.post([&] {
    taken = true;
    flag_set(release);
    order.push_back(0);
  });
  ASSERT_TRUE(flag_set(taken));
  lane.post([&] { order.push_back(1); });
  lane.post([&] { order.push_back(2); });  // the queue holds two: the first is taken, so this fits
  std::atomic<bool> fourth_given{false};
  std::atomic<pid_t> giver_id{0};
  std::thread giver([&] {
    giver_id = ::gettid();
    lane.post([&] { order.push_back(3); });
    fourth_given = true;
  });
  EXPECT_TRUE(waits_in_post(giver_id));
  EXPECT_FALSE(fourth_given) << "post did not wait for room in the queue";
  release = true;
  giver.join();
  lane.finish();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A job that would take the queue past its weight waits, one heavier than the bound for an empty
// queue.
TEST(LaneGroup, PostWaitsUntilTheJobsWeightFitsBesideThoseWaiting) {
  LaneGroup lane(1, 10);
  std::atomic<bool> taken{false}, release{false};
  lane.post([&] {
    taken = true;
    flag_set(release);
  });
  ASSERT_TRUE(flag_set(taken));
  std::vector<int> order;
  lane.post([&] { order.push_back(1); }, 6);
  std::atomic<int> given{0};
  std::atomic<pid_t> giver_id{0};
  std::thread giver([&] {
    giver_id = ::gettid();
    lane.post([&] { order.push_back(2); }, 6);
    ++given;
    lane.post([&] { order.push_back(3); }, 25);
    ++given;
  });
  EXPECT_TRUE(waits_in_post(giver_id));
  EXPECT_EQ(given, 0) << "a job went past the queue's weight";
  release = true;
  giver.join();
  lane.finish();
  EXPECT_EQ(given, 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(LaneGroup, TheFirstErrorComesBackOnceAndTheJobsAfterItAreDropped) {
  LaneGroup lane(1, 8);
  std::atomic<int> ran{0};
  lane.post([] { throw std::runtime_error("disk full"); });
  lane.post([&] { ++ran; });
  try {
    lane.finish();
    FAIL() << "the job's error was dropped";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(ran, 0);
  lane.finish();  // reported once
  lane.post([&] { ++ran; });
  lane.finish();
  EXPECT_EQ(ran, 1);
}

TEST(LaneGroup, TheGroupEndsOnlyAfterTheJobsGiven) {
  std::atomic<int> done{0};
  {
    LaneGroup lanes(2, 8);
    for (int i = 0; i < 6; ++i)
      lanes.post([&] {
        std::this_thread::sleep_for(10ms);  // jobs that take a while: the group's end waits them out
        ++done;
      });
  }
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace qb::async
