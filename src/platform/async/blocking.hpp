// Blocking work (SQLite, files, blocking HTTP) awaited from a coroutine: it runs on a blocking
// pool (Runtime::blocking()), never on the threads that drive I/O.
//
// With g++ 12, a lambda or a braced temporary passed straight into a coroutine call inside a
// co_await expression is destroyed twice (its copy in the coroutine's frame is not made by its
// move constructor): name such arguments first, as run_blocking's signature enforces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace qb::async {

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with fn's result;
// an exception of fn is rethrown there. `fn` is a named object that outlives the call; its result
// type must be default-constructible. Once started, fn runs to its end: cancelling the awaiting
// coroutine does not stop it.
template <typename Pool, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Pool& pool, F& fn) {
  using Result = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      pool, [&fn]() -> boost::asio::awaitable<Result> { co_return fn(); }, boost::asio::use_awaitable);
}

}  // namespace qb::async
