/*
 * Runs jobs on a SideLane and checks what they left in locals captured by reference, once finish()
 * or the lane's destructor has returned.
 */
#include "platform/async/side_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace qb::async {
namespace {

TEST(SideLane, AJobRunsBesideTheCallerAndItsErrorComesBackOnce) {
  SideLane lane;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  lane.start([&] { ran_on = std::this_thread::get_id(); });
  lane.finish();
  EXPECT_NE(ran_on, caller);
  lane.start([] { throw std::runtime_error("disk full"); });
  try {
    lane.finish();
    FAIL() << "the job's error was dropped";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  lane.finish();  // nothing started since: no job, no error
  // A plain int is enough: each finish() comes before the next start() and the last read.
  int runs = 0;
  for (int i = 0; i < 100; ++i) {
    lane.start([&] { ++runs; });
    lane.finish();
  }
  EXPECT_EQ(runs, 100);
}

TEST(SideLane, TheLaneEndsOnlyAfterTheJobAtWork) {
  std::atomic<bool> done{false};
  {
    // No finish() here, so only the lane's destructor can hold back the check until the sleeping
    // job has set done.
    SideLane lane;
    lane.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a job that takes a while: the end waits it out
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qb::async
