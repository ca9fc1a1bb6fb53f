/*
 * Runs queued jobs on threads that post() adds on demand, with the queue, the counters and the
 * first error kept under mutex_. Posters, workers and finish() all sleep on changed_, so a change
 * wakes them all to recheck their own conditions. A failed job empties the queue, and error_ then
 * turns new jobs away until finish() takes it.
 */
#include "platform/async/lane_group.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qb::async {

LaneGroup::LaneGroup(std::size_t threads, std::size_t queued)
    : max_threads_(std::max<std::size_t>(threads, 1)), max_queued_(std::max<std::size_t>(queued, 1)) {}

LaneGroup::~LaneGroup() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    stop_ = true;
  }
  changed_.notify_all();
}

void LaneGroup::post(std::function<void()> job, std::size_t weight) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() || queued_weight_ + weight <= max_queued_ || error_; });
  if (error_) return;
  // Idle threads may already be spoken for by queued jobs: with one idle and one job queued, 1 <=
  // 1 starts another thread for this job.
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;  // nothing would ever run the job
    }
  }
  queue_.emplace_back(std::move(job), weight);
  queued_weight_ += weight;
  lock.unlock();
  changed_.notify_all();
}

void LaneGroup::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void LaneGroup::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopped, nothing left to do
    std::function<void()> job = std::move(queue_.front().first);
    queued_weight_ -= queue_.front().second;
    queue_.pop_front();
    ++running_;
    // The job runs without the lock, so that other threads can take jobs and callers can post
    // meanwhile.
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;  // what the job holds goes before the caller hears it is done
    lock.lock();
    --running_;
    if (error && !error_) error_ = error;
    if (error_) {  // dropped: a failure ends the run
      queue_.clear();
      queued_weight_ = 0;
    }
    changed_.notify_all();
  }
}

}  // namespace qb::async
