// A thread of one's own for blocking work (files) that runs beside the caller's: one job at a
// time, started by the caller and waited for before the next, so that what the job borrows from
// the caller stays valid until the wait. The thread lives as long as the lane.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace qb::async {

class SideLane {
 public:
  SideLane();
  // Waits for the job at work, if any; its error is dropped.
  ~SideLane();
  SideLane(const SideLane&) = delete;
  SideLane& operator=(const SideLane&) = delete;

  // Only with no job at work: after construction or finish().
  void start(std::function<void()> job);
  // Waits for the job started last, if any, and rethrows its error.
  void finish();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  std::exception_ptr error_;
  bool stop_ = false;
  std::jthread thread_;  // last: started once the rest is there, joined before it goes
};

}  // namespace qb::async
