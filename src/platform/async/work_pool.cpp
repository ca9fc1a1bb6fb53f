#include "platform/async/work_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <span>
#include <system_error>

#include "platform/async/processors.hpp"

namespace qb::async {

namespace {

WorkPool* g_shared = nullptr;  // set once, before the fork handlers are registered

std::size_t default_threads() { return usable_processors() - 1; }

}  // namespace

WorkPool::WorkPool(std::size_t threads) : max_threads_(threads) {}

WorkPool::~WorkPool() { close(); }

WorkPool& WorkPool::shared() {
  // The pool itself is never destroyed (a static destructor may still embed a text); only its
  // threads end at exit, so nothing they use is destroyed under them.
  static WorkPool* const pool = [] {
    g_shared = new WorkPool(default_threads());
    pthread_atfork(&WorkPool::before_fork, &WorkPool::after_fork_in_parent, &WorkPool::after_fork_in_child);
    return g_shared;
  }();
  static const struct Joiner {
    ~Joiner() { pool->close(); }
  } joiner;
  return *pool;
}

// Fork must not copy the pool's state while a worker changes it.
void WorkPool::before_fork() { g_shared->mutex_.lock(); }
void WorkPool::after_fork_in_parent() { g_shared->mutex_.unlock(); }

// The child holds the lock and is its only thread. The workers' handles name threads of the
// parent: they are leaked, never joined or destroyed, and the child starts its own on first use.
void WorkPool::after_fork_in_child() {
  WorkPool& pool = *g_shared;
  new std::vector<std::thread>(std::move(pool.workers_));
  pool.workers_.clear();
  pool.queue_.clear();
  pool.idle_ = 0;
  pool.starting_ = 0;
  // The parent's waiters are counted inside the condition variable: start afresh.
  new (&pool.wake_) std::condition_variable();
  pool.mutex_.unlock();
}

void WorkPool::close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& t : workers) t.join();
}

bool WorkPool::ensure_workers(std::unique_lock<std::mutex>&, std::size_t more) {
  if (closed_) return false;
  std::size_t wanted = more;
  for (const Job* job : queue_) wanted += job->parts - std::min(job->parts, job->next.load());
  try {
    // A starting worker looks at the queue before it first waits: it needs no wake.
    while (idle_ + starting_ < wanted && workers_.size() < max_threads_) {
      workers_.emplace_back([this] { work(); });
      ++starting_;
    }
  } catch (const std::system_error&) {
    // Fewer threads than hoped (a process near its limit): the callers do the rest.
  }
  return !workers_.empty();
}

void WorkPool::wake(std::size_t count) {
  // Called without the lock, so that a woken worker does not at once wait for it.
  for (std::size_t k = 0; k < count; ++k) wake_.notify_one();
}

void WorkPool::execute(Job& job, std::size_t index) {
  Completion& done = *job.done;
  if (done.failed.load(std::memory_order_relaxed)) return;
  try {
    if (job.part) (*job.part)(index);
    else job.task();
  } catch (...) {
    // The first error wins; `failed` makes the parts not yet started skip.
    if (!done.failed.exchange(true)) done.error = std::current_exception();
  }
}

void WorkPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closed, nothing left
    Job* job = queue_.front();
    const std::size_t index = job->next.fetch_add(1);
    if (index + 1 >= job->parts) queue_.pop_front();  // its last part is handed out
    if (index >= job->parts) continue;
    lock.unlock();
    execute(*job, index);
    lock.lock();
    // Notified under the lock: the waiter cannot return (and free the job) before this ends.
    Completion& done = *job->done;
    if (++done.finished == done.expected) done.all_done.notify_all();
  }
}

template <typename Jobs>
void WorkPool::finish(Jobs&& jobs, std::size_t ran_here, Completion& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (Job& job : jobs) {
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
  }
  done.finished += ran_here;
  done.all_done.wait(lock, [&] { return done.finished == done.expected; });
}

void WorkPool::run(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (parts == 0) return;
  Completion done;
  done.expected = parts;
  Job job;
  job.part = &part;
  job.parts = parts;
  job.done = &done;
  bool shared_out = false;
  std::size_t to_wake = 0;
  if (parts > 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ensure_workers(lock, parts - 1)) {
      queue_.push_back(&job);
      to_wake = std::min(parts - 1, idle_);
      shared_out = true;
    }
  }
  wake(to_wake);
  std::size_t ran_here = 0;
  for (std::size_t i; (i = job.next.fetch_add(1)) < parts; ++ran_here) execute(job, i);
  if (shared_out) finish(std::span<Job>(&job, 1), ran_here, done);
  if (done.error) std::rethrow_exception(done.error);
}

TaskGroup::TaskGroup(WorkPool& pool) : pool_(pool), done_(std::make_unique<WorkPool::Completion>()) {}

TaskGroup::~TaskGroup() {
  done_->failed = true;  // what has not started is dropped
  settle(false);
}

void TaskGroup::spawn(std::function<void()> task) {
  WorkPool::Job& job = jobs_.emplace_back();
  job.task = std::move(task);
  job.done = done_.get();
  std::size_t to_wake = 0;
  {
    std::unique_lock<std::mutex> lock(pool_.mutex_);
    ++done_->expected;
    if (pool_.ensure_workers(lock, 1)) {
      pool_.queue_.push_back(&job);
      to_wake = std::min<std::size_t>(1, pool_.idle_);
    }
  }
  pool_.wake(to_wake);
}

void TaskGroup::wait() {
  settle(true);
  std::exception_ptr error = done_->error;
  jobs_.clear();
  done_ = std::make_unique<WorkPool::Completion>();
  if (error) std::rethrow_exception(error);
}

void TaskGroup::settle(bool run_here) {
  std::size_t ran_here = 0;
  for (WorkPool::Job& job : jobs_) {
    if (job.next.fetch_add(1) != 0) continue;  // a worker has it
    if (run_here) WorkPool::execute(job, 0);
    ++ran_here;
  }
  pool_.finish(jobs_, ran_here, *done_);
}

void prepare_and_consume(std::size_t parts, const std::function<void(std::size_t)>& prepare,
                         const std::function<void(std::size_t)>& consume, WorkPool& pool) {
  enum : unsigned char { kWaiting, kStarted, kPrepared };
  const auto state = std::make_unique<std::atomic<unsigned char>[]>(parts);
  std::vector<std::exception_ptr> errors(parts);
  std::mutex mutex;
  std::condition_variable prepared;
  // Whoever moves a part from waiting to started prepares it: a worker or the caller.
  auto claim = [&](std::size_t p) {
    unsigned char expected = kWaiting;
    if (!state[p].compare_exchange_strong(expected, kStarted)) return false;
    try {
      prepare(p);
    } catch (...) {
      errors[p] = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      state[p] = kPrepared;
    }
    prepared.notify_all();
    return true;
  };
  // Made after what its tasks use: leaving early, its end waits for the tasks that run.
  TaskGroup group(pool);
  // The first part is the caller's own: it is needed first, and the caller is already running.
  for (std::size_t p = 1; p < parts; ++p) group.spawn([&claim, p] { claim(p); });
  // While a worker has the next part, the caller prepares parts no worker has started rather than
  // sleeping: on a busy machine a woken worker waits for a processor, and the caller would wait
  // behind it for every such part.
  std::size_t ahead = 1;
  for (std::size_t p = 0; p < parts; ++p) {
    if (!claim(p)) {
      for (ahead = std::max(ahead, p + 1); ahead < parts && state[p] != kPrepared; ++ahead) claim(ahead);
      std::unique_lock<std::mutex> lock(mutex);
      prepared.wait(lock, [&] { return state[p] == kPrepared; });
    }
    if (errors[p]) std::rethrow_exception(errors[p]);
    consume(p);
  }
  group.wait();
}

}  // namespace qb::async
