// Plain threads that are owned, not detached: each started thread is joined when it has ended
// (at the next start) or at the latest by join_all(), so none outlives the part of the program
// that made it. For threads that block on a program or a pipe, where a pool would starve. Threads
// that no part of the program can wait for (a reader blocked on standard input, a bounded number
// of queries whose late answers are dropped) belong to the process's group, background(), which
// only the owners the layout test names use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qb::async {

class ThreadGroup {
 public:
  // Makes one thread running `body`; throws (std::system_error) when the system has none.
  using Maker = std::function<std::thread(std::function<void()> body)>;

  // `make` replaces std::thread's constructor (tests use it to refuse threads).
  explicit ThreadGroup(Maker make = {});
  // Joins every thread but the calling one. That one (a thread that drops the last hold on what
  // owns its group) cannot join itself: a thread of background() joins it.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread; an exception escaping it is printed on standard error as
  // "thread failed: {}". Throws Error "failed to spawn thread" when no thread can be made
  // (nothing runs then).
  void spawn(std::function<void()> body);
  // Waits for every thread of the group, those started meanwhile included, but the calling one.
  void join_all();
  // The same, giving up after `limit`: joins the threads that ended by then and keeps the
  // others. True when none but the calling one is left.
  bool join_all(std::chrono::milliseconds limit);
  // Threads started and not yet joined.
  size_t size() const;

  // The process's group, for threads that nobody waits for. Never destroyed, so it can be used
  // at any time; at a normal exit it joins the threads that have ended, and those still running
  // end with the process, which does not wait for them.
  static ThreadGroup& background();

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  // Shared with the threads, which mark their entry done as their last step, even when the
  // group itself is being destroyed by one of them.
  struct State {
    std::mutex mutex;
    std::condition_variable ended;  // an entry became done
    std::list<Entry> entries;
  };

  Maker make_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qb::async
