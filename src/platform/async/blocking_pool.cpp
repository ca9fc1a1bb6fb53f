#include "platform/async/blocking_pool.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/error.hpp"

namespace qb::async {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {
  guard_.emplace(queue_.get_executor());
}

BlockingPool::~BlockingPool() { join(); }

BlockingPool::executor_type BlockingPool::get_executor() noexcept { return {*this, queue_.get_executor()}; }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work_arrived() {
  const std::size_t unfinished = unfinished_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (unfinished <= started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  // Counted again under the lock: another caller may have started the thread meanwhile.
  if (joined_ || threads_.size() >= max_threads_ || unfinished_.load(std::memory_order_acquire) <= threads_.size())
    return;
  try {
    threads_.emplace_back([this] { queue_.run(); });
    started_.store(threads_.size(), std::memory_order_release);
  } catch (const std::system_error& e) {
    if (!threads_.empty()) return;  // the work waits for a thread already running
    unfinished_.fetch_sub(1, std::memory_order_acq_rel);
    throw Error(std::string("starting a thread for blocking work: ") + e.what());
  }
}

void BlockingPool::work_ended() noexcept { unfinished_.fetch_sub(1, std::memory_order_acq_rel); }

void BlockingPool::join() {
  std::unique_lock lock(mutex_);
  // Without the guard the threads' run ends once no work is queued or running.
  guard_.reset();
  // Work running now may still start a thread: the list is read again after each join.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    std::thread& thread = threads_[i];
    if (!thread.joinable()) continue;
    lock.unlock();
    thread.join();
    lock.lock();
  }
  joined_ = true;
}

}  // namespace qb::async
