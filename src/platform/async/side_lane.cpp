/*
 * Passes one job at a time to a single thread through job_, which stays set until the job has run;
 * finish() waits for it to become empty, then takes the error.
 */
#include "platform/async/side_lane.hpp"

#include <utility>

namespace qb::async {

SideLane::SideLane() : thread_([this] { run(); }) {}

SideLane::~SideLane() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

void SideLane::start(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
  }
  changed_.notify_all();
}

void SideLane::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !job_; });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void SideLane::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || job_; });
    if (!job_) return;  // stopped, nothing left to do
    lock.unlock();
    std::exception_ptr error;
    try {
      job_();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // Cleared under the same lock that stores error_, so finish() cannot see the job gone before
    // its error is there.
    job_ = nullptr;
    error_ = error;
    changed_.notify_all();
  }
}

}  // namespace qb::async
