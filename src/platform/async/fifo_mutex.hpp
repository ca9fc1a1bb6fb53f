// A mutex that waiting threads obtain in arrival order (a ticket lock), for a resource that
// many callers use one at a time and that none may be starved of (the task store behind
// `qb serve`). It also lets its holder step out while it waits for something slow.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qb::async {

class FifoMutex {
 public:
  // Waits until every earlier caller has had its turn. Not recursive: a holder that locks again
  // waits for ever.
  void lock();
  // Hands the lock to the next caller in line. Only the holder unlocks.
  void unlock();

  // Runs `fn` with the lock released when the calling thread holds it, then takes it again,
  // after the callers that came meanwhile; exceptions of fn pass through with the lock held
  // again. A thread that does not hold the lock just runs fn.
  void unlocked(const std::function<void()>& fn);

 private:
  bool held_here();

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // the ticket the next caller draws
  std::uint64_t serving_ = 0;      // the ticket that holds the lock
  std::thread::id holder_;
};

}  // namespace qb::async
