// A time limit around any awaited operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (detail::capture(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 1) throw TimedOut(message);
  auto& outcome = std::get<0>(result);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*outcome.value);
  }
}

}  // namespace qb::async
