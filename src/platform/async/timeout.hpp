// A time limit around any awaited operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/error.hpp"

namespace qb::async {

namespace detail {

// The outcome of an operation as a value, so that a failure also ends a race against a timer
// (the || operator waits for the first *successful* branch).
template <typename T>
struct Outcome {
  std::exception_ptr error;
  std::optional<T> value;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};

template <typename T>
boost::asio::awaitable<Outcome<T>> capture(boost::asio::awaitable<T> op) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// Runs `op` for at most `limit`; past it the operation is cancelled and `TimedOut(message)`
// thrown (a qb::Error unless the caller names a kind of its own, so that it can tell the time-out
// from the operation's errors). Errors of `op` pass through unchanged.
template <typename TimedOut = Error, typename T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                       std::string message = "timed out") {
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, limit);
  // The timer's end comes as a code, not a thrown error: an operation that ends in time (nearly
  // all of them, some once per message) cancels the timer, and an error thrown for that each time
  // cost more than the wait itself.
  auto [order, spawn_error, outcome, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::capture(std::move(op)), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  if (spawn_error) std::rethrow_exception(spawn_error);
  // The timer ran out first, and not because the caller cancelled both.
  if (order[0] == 1 && !timer_error) throw TimedOut(message);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*outcome.value);
  }
}

}  // namespace qb::async
