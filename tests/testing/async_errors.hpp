// What a coroutine test sees of the error an awaited operation throws.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace qb::testing {

// The error text (message and causes) thrown by `op`, or "" when it succeeds.
template <typename T>
boost::asio::awaitable<std::string> awaited_error_of(boost::asio::awaitable<T> op) {
  try {
    co_await std::move(op);
  } catch (const Error& e) {
    co_return e.chain_text();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

}  // namespace qb::testing
