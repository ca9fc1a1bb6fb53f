/*
 * Callers draw rising tickets and sleep until serving_ reaches theirs; unlock() advances it by
 * one, and mutex_ guards only this bookkeeping, not the whole time the lock is held.
 */
#include "platform/async/fifo_mutex.hpp"

namespace qb::async {

void FifoMutex::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  holder_ = std::this_thread::get_id();
}

void FifoMutex::unlock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holder_ = {};
    ++serving_;
  }
  // Every waiter checks whether its ticket came up.
  turn_.notify_all();
}

bool FifoMutex::held_here() {
  std::lock_guard<std::mutex> lock(mutex_);
  return holder_ == std::this_thread::get_id();
}

void FifoMutex::unlocked(const std::function<void()>& fn) {
  if (!held_here()) {
    fn();
    return;
  }
  unlock();
  // The destructor draws a fresh ticket whether fn returns or throws.
  struct Relock {
    FifoMutex& m;
    ~Relock() { m.lock(); }
  } relock{*this};
  fn();
}

}  // namespace qb::async
