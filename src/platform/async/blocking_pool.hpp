// The pool for blocking work (file system, SQLite, blocking HTTP): a queue served by up to
// `max_threads` threads that start as work arrives and end once they have waited `idle_end`
// without any. Work that finds every serving thread busy starts one more, so blocking calls never
// wait on each other below that count, while a process pays only for the threads its work needs
// now: a server's busy hour leaves no threads behind (and, with a leaving step that gives the
// heap's free pages back, nor the memory their allocator caches held). Its executor is a standard
// executor (it converts to any_io_executor); work handed to it may be posted, dispatched or
// awaited (run_blocking, blocking.hpp) as with any execution context.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/thread_group.hpp"

namespace qb::async {

class BlockingPool : public boost::asio::execution_context {
 public:
  template <typename Inner>
  class Executor;
  using executor_type = Executor<boost::asio::io_context::executor_type>;

  // Long enough that a thread outlives the gaps of a steady trickle of work (a start costs tens
  // of microseconds, a stack and a cold cache), short enough that a server gone quiet is back to
  // its idle size within the minute.
  static constexpr std::chrono::seconds kIdleEnd{10};

  // A pool of at most `max_threads` threads (at least one); none runs until work arrives, and
  // each ends after `idle_end` without work.
  explicit BlockingPool(std::size_t max_threads, std::chrono::nanoseconds idle_end = kIdleEnd);
  // Joins (see join).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;

  // Waits for the work queued or running, including work that work queues, then ends the
  // threads. Work handed over later is not run. Idempotent.
  void join();

  // From now on each thread that ends for want of work runs `step` as its last: a server gives
  // the heap's free pages back there, since a thread's allocator cache goes back into the heap
  // only as the thread ends and no later work frees it. Not run by threads that end at join.
  void on_leaving(void (*step)()) noexcept { leaving_step_.store(step); }

  // Threads serving the pool: those started, less those that ended after waiting `idle_end`
  // (join leaves the count as it was).
  std::size_t thread_count() const;

 private:
  // Counts a piece of work about to be queued and starts a thread when none is free. Throws
  // qb::Error when no thread runs and none can be started.
  void work_arrived();
  // Called once a counted piece of work has run.
  void work_ended() noexcept;
  // A thread's life: it runs work until the queue stops or it waited `idle_end_` in vain.
  void serve();
  // Counts the calling thread out unless work that counted on it has arrived meanwhile.
  bool leave_if_idle();

  const std::size_t max_threads_;
  const std::chrono::nanoseconds idle_end_;
  boost::asio::io_context queue_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  // Pieces of work queued or running: while no more than the serving threads, one is free.
  std::atomic<std::size_t> unfinished_{0};
  std::atomic<std::size_t> serving_{0};
  std::atomic<void (*)()> leaving_step_{nullptr};
  mutable std::mutex mutex_;  // held to start a thread or to let one leave
  ThreadGroup threads_;       // joins those that left at the next start
  bool joined_ = false;       // no thread starts after join, none would be joined
};

// The pool's executor: the queue's own executor (its properties, its context for timers and the
// like), with each piece of work counted on the way in and out.
template <typename Inner>
class BlockingPool::Executor {
 public:
  Executor(BlockingPool& pool, Inner inner) noexcept : pool_(&pool), inner_(std::move(inner)) {}

  template <typename Property>
  auto query(const Property& property) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), property)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const
      -> Executor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {*pool_, boost::asio::require(inner_, property)};
  }

  template <typename F>
  void execute(F&& f) const {
    // Work that runs at once on the pool thread handing it over needs no thread of its own.
    if (boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never &&
        inner_.running_in_this_thread()) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    pool_->work_arrived();
    try {
      inner_.execute([pool = pool_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
        struct Ended {
          BlockingPool* pool;
          ~Ended() { pool->work_ended(); }
        } ended{pool};
        std::move(f)();
      });
    } catch (...) {
      pool_->work_ended();
      throw;
    }
  }

  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.pool_ == b.pool_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

 private:
  BlockingPool* pool_;
  Inner inner_;
};

}  // namespace qb::async
