// A mutex for coroutines: waiting for it suspends the task, never a thread. Waiters are served
// in the order they came; a wait can have a time limit, and a cancelled or abandoned wait leaves
// the queue (passing the mutex on if it had just been handed over).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qb::async {

class AsyncMutex {
 public:
  // Holding one is holding the mutex; destroying it lets go.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    // Lets go now (nothing when already let go).
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits as long as it takes. Throws boost's operation_aborted when the waiting task is
  // cancelled.
  boost::asio::awaitable<Guard> lock();
  // Waits at most `limit`; nothing when the mutex did not come free in time. A mutex handed over
  // when the limit passes is still taken.
  boost::asio::awaitable<std::optional<Guard>> lock_within(std::chrono::steady_clock::duration limit);
  // Takes the mutex when it is free; never waits.
  std::optional<Guard> try_lock();

 private:
  struct Waiter;
  boost::asio::awaitable<std::optional<Guard>> wait(std::chrono::steady_clock::time_point deadline);
  void unlock();

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qb::async
