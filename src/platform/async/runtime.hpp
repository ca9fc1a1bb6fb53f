// The program's asynchronous runtime: an io_context driven by worker threads (one per usable
// processor, processors.hpp, unless the caller says how many) or by the thread that waits in block_on, and a pool
// for blocking work (made on first use, its threads started as work arrives; awaited with
// run_blocking, blocking.hpp). The command line builds one only after a
// successful parse; shutting it down waits for blocking work still running. CPU work split into
// parts goes to the work pool (work_pool.hpp), not here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async/blocking_pool.hpp"

namespace qb::async {

class Runtime {
 public:
  // Starts `workers` worker threads (0: one per usable processor); throws qb::Error when a thread
  // cannot be started.
  explicit Runtime(unsigned workers = 0);
  // No worker thread: the thread that calls block_on drives the io_context while it waits. For
  // a process that runs one task and ends (a command), where a thread only costs its start.
  struct CallerThread {};
  explicit Runtime(CallerThread);
  // Shuts down (see shutdown).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // The pool for blocking work (file system, SQLite, blocking HTTP), made on first use: up to
  // four threads per usable processor, each started when work finds the others busy.
  BlockingPool& blocking();

  // Runs `task` on the runtime and waits for it on the calling thread; its exception, if any,
  // is rethrown here.
  void block_on(boost::asio::awaitable<void> task);

  // Waits for blocking work still running, then stops the workers. Idempotent.
  void shutdown();

 private:
  // Set when the caller of block_on drives io_ (CallerThread).
  const bool caller_drives_ = false;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::once_flag blocking_once_;
  std::unique_ptr<BlockingPool> blocking_;
};

}  // namespace qb::async
