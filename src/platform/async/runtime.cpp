#include "platform/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <system_error>

#include "platform/async/processors.hpp"
#include "platform/error.hpp"

namespace qb::async {

Runtime::Runtime(unsigned workers) : io_(static_cast<int>(workers == 0 ? usable_processors() : workers)) {
  if (workers == 0) workers = usable_processors();
  guard_.emplace(io_.get_executor());
  try {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (const std::system_error& e) {
    shutdown();
    throw Error(std::string("starting the async runtime: ") + e.what());
  }
}

Runtime::Runtime(CallerThread) : caller_drives_(true), io_(1) { guard_.emplace(io_.get_executor()); }

Runtime::~Runtime() { shutdown(); }

BlockingPool& Runtime::blocking() {
  std::call_once(blocking_once_, [this] { blocking_ = std::make_unique<BlockingPool>(usable_processors() * 4); });
  return *blocking_;
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
  if (!caller_drives_) {
    std::future<void> done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    done.get();
    return;
  }
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // The work guard keeps run_one waiting for the next handler; it returns 0 only once stopped.
  while (!done)
    if (io_.run_one() == 0) throw Error("the async runtime stopped before its task ended");
  if (failure) std::rethrow_exception(failure);
}

void Runtime::shutdown() {
  if (blocking_ && caller_drives_ && !io_.stopped()) {
    // Blocking work still running may hand results to the io_context: it is served until the
    // pool is done, as worker threads would.
    std::thread server([this] { io_.run(); });
    blocking_->join();
    guard_.reset();
    io_.stop();
    server.join();
  }
  if (blocking_) blocking_->join();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace qb::async
