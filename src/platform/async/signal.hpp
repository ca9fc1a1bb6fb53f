// A wake-up signal for coroutines that wait until a condition they re-check holds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace qb::async {

// Wakes every coroutine waiting on it. Waiters check their condition before waiting and run on
// one thread (or strand), so no wake-up is lost between check and wait.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  // Wakes every coroutine waiting now; later waiters wait for the next call.
  void notify() { timer_.cancel(); }
  // Returns at the next notify (or when the executor stops); never throws.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace qb::async
