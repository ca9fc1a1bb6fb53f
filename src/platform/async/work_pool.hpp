// The pool of worker threads for CPU work split into parts (fork-join): the caller hands out
// its parts, runs parts itself while idle workers take the others, and returns when every part
// has run. Workers start as work needs them, as many as the parts at hand can use; the
// process's pool has one fewer than the processors this process may run on (the caller is the
// last one) and is joined at exit. Blocking work (files, SQLite,
// HTTP) belongs on the runtime's blocking pool (runtime.hpp), never here: a part that waits
// holds a core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qb::async {

class WorkPool {
 public:
  // A pool of at most `threads` workers, started by the calls that have parts to share.
  explicit WorkPool(std::size_t threads);
  // Joins the workers (see close).
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The process's pool: usable_processors() - 1 workers. Never destroyed, so it can be used at any time,
  // even from static destructors; its workers are joined when the program exits normally (a
  // process ending with _exit just drops them). A child made by fork has no workers and starts
  // its own on first use.
  static WorkPool& shared();

  // The most workers this pool runs (the caller of run is one more).
  std::size_t threads() const { return max_threads_; }

  // Runs part(0) .. part(parts - 1), each once, on the calling thread and on idle workers, and
  // returns when every part has finished. When a part throws, parts not yet started are skipped
  // and the first exception is rethrown here. The caller keeps taking its own parts, so a call
  // never waits on a busy pool and a part may call run again; parts must not wait for each other.
  void run(std::size_t parts, const std::function<void(std::size_t)>& part);

  // Joins the workers once the parts already queued are taken; later calls run every part on
  // their caller. Idempotent.
  void close();

 private:
  friend class TaskGroup;
  // What the caller waits for: a count of finished parts and the first error.
  struct Completion {
    std::size_t expected = 0;  // guarded by the pool's mutex, as is `finished`
    std::size_t finished = 0;
    std::exception_ptr error;  // written once, by the part that set `failed`
    std::atomic<bool> failed{false};  // parts not yet started are skipped
    std::condition_variable all_done;
  };
  // Parts handed out by index: run()'s function, or one task of a group.
  struct Job {
    const std::function<void(std::size_t)>* part = nullptr;
    std::function<void()> task;
    std::size_t parts = 1;
    std::atomic<std::size_t> next{0};  // the next index to hand out
    Completion* done = nullptr;
  };

  // Starts workers until as many are idle or starting as there are parts waiting in the queue
  // and `more` parts about to join it, within the pool's size, unless the pool is closed: work
  // of few parts starts few threads. True when some run.
  bool ensure_workers(std::unique_lock<std::mutex>& held, std::size_t more);
  // Wakes `count` idle workers (counted under the lock, woken after it).
  void wake(std::size_t count);
  void work();
  static void execute(Job& job, std::size_t index);
  // Takes `jobs` off the queue, adds the parts that ran on the caller, and waits until `done`
  // has all its parts.
  template <typename Jobs>
  void finish(Jobs&& jobs, std::size_t ran_here, Completion& done);
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;  // jobs with parts left to hand out
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // started, not yet waiting for work
  bool closed_ = false;
};

// Tasks handed to the pool one by one while the caller goes on (a reader that hands out each
// chunk as soon as it is read): idle workers start them, and wait() runs on the calling thread
// those no worker has taken. Used by one thread.
class TaskGroup {
 public:
  explicit TaskGroup(WorkPool& pool = WorkPool::shared());
  // Without a wait(): tasks not started are dropped, those running are waited for, and their
  // errors are dropped.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task` for an idle worker (or for wait()).
  void spawn(std::function<void()> task);
  // Runs the tasks not yet started, waits for the others, and rethrows the first exception of a
  // task (after one, tasks not yet started are skipped). The group can be used again after.
  void wait();

 private:
  void settle(bool run_here);

  WorkPool& pool_;
  std::unique_ptr<WorkPool::Completion> done_;
  std::deque<WorkPool::Job> jobs_;  // elements keep their place as tasks are added
};

// Prepares parts 0 .. parts - 1 on the pool and consumes each on the calling thread, in part
// order, as soon as it is prepared: the caller's serial work (storing, say) overlaps the
// preparing (checking signatures, say) of the parts after it. The caller prepares a part itself
// when no worker has started it, and while a worker has the next part it prepares the later ones
// no worker has started before it waits. The first error, of a preparing or a consuming, is rethrown
// once no part runs any more; the parts after it are not consumed.
void prepare_and_consume(std::size_t parts, const std::function<void(std::size_t)>& prepare,
                         const std::function<void(std::size_t)>& consume, WorkPool& pool = WorkPool::shared());

}  // namespace qb::async
