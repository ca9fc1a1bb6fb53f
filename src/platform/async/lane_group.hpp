// Threads of one's own for blocking work (files) beside the caller's, as SideLane but several:
// jobs wait in one queue in the order they were given and each free thread takes the oldest, so
// a slow job holds up only its own thread. Threads start as jobs arrive, up to the group's count,
// and live as long as the group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qb::async {

class LaneGroup {
 public:
  // At most `threads` threads (at least one). Each job weighs what the caller says (1 unless
  // told); post waits while the jobs waiting for a thread weigh `queued` in all.
  LaneGroup(std::size_t threads, std::size_t queued);
  // Waits for the jobs given, then ends the threads; errors are dropped.
  ~LaneGroup();
  LaneGroup(const LaneGroup&) = delete;
  LaneGroup& operator=(const LaneGroup&) = delete;

  // Queues `job`, first waiting until its weight fits beside those waiting (a job heavier than
  // the bound waits for an empty queue). Once a job has failed, later jobs are dropped without
  // running until finish() has reported the failure.
  void post(std::function<void()> job, std::size_t weight = 1);
  // Waits until every job given has run or been dropped, and rethrows the first error (once).
  void finish();

 private:
  void run();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::function<void()>, std::size_t>> queue_;  // job, weight
  std::size_t queued_weight_ = 0;
  std::size_t running_ = 0;  // jobs taken and not yet done
  std::size_t idle_ = 0;     // threads waiting for a job
  std::exception_ptr error_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace qb::async
