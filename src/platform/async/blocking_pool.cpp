#include "platform/async/blocking_pool.hpp"

#include <algorithm>

#include "platform/error.hpp"

namespace qb::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::nanoseconds idle_end)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_end_(idle_end) {
  guard_.emplace(queue_.get_executor());
}

BlockingPool::~BlockingPool() { join(); }

BlockingPool::executor_type BlockingPool::get_executor() noexcept { return {*this, queue_.get_executor()}; }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return serving_.load();
}

// The counts of work and of serving threads are read crosswise, here and in leave_if_idle, each
// after writing its own (sequentially consistent): at least one of the two sees the other's
// write, so a piece of work never finds a thread that is about to leave counted as free.
void BlockingPool::work_arrived() {
  const std::size_t unfinished = unfinished_.fetch_add(1) + 1;
  if (unfinished <= serving_.load()) return;
  std::lock_guard lock(mutex_);
  // Counted again under the lock: another caller may have started the thread meanwhile.
  if (joined_ || serving_ >= max_threads_ || unfinished_.load() <= serving_.load()) return;
  try {
    // An exception escaping a piece of work ends the process, as with any thread of its own.
    threads_.spawn([this]() noexcept { serve(); });
    ++serving_;
  } catch (const Error& e) {
    if (serving_ > 0) return;  // the work waits for a thread already serving
    --unfinished_;
    throw Error(std::string("starting a thread for blocking work: ") + e.what());
  }
}

void BlockingPool::work_ended() noexcept { --unfinished_; }

void BlockingPool::serve() {
  for (;;) {
    if (queue_.run_one_for(idle_end_) > 0) continue;
    if (queue_.stopped()) return;
    if (leave_if_idle()) {
      if (auto step = leaving_step_.load()) step();
      return;
    }
  }
}

bool BlockingPool::leave_if_idle() {
  std::lock_guard lock(mutex_);
  --serving_;
  if (unfinished_.load() <= serving_.load()) return true;
  ++serving_;  // work arrived counting on this thread
  return false;
}

void BlockingPool::join() {
  std::unique_lock lock(mutex_);
  // Without the guard the threads' run ends once no work is queued or running.
  guard_.reset();
  lock.unlock();
  // Work running now may still start a thread: joined too, and any started before joined_ is set.
  threads_.join_all();
  lock.lock();
  joined_ = true;
  lock.unlock();
  threads_.join_all();
}

}  // namespace qb::async
