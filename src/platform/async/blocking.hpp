// Blocking work (SQLite, files, blocking HTTP) awaited from a coroutine: it runs on a blocking
// pool (Runtime::blocking(), or any executor or execution context for such work), never on the
// threads that drive I/O.
//
// With g++ 12, a temporary made inside a co_await expression (a lambda, a braced value) may be
// destroyed twice. A temporary closure handed to run_blocking must therefore have nothing to
// destroy (capture by reference only); a closure that owns something is named first. The
// signature enforces it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace qb::async {

// Runs `work()` on `pool` (an executor, or an execution context such as a BlockingPool) and
// resumes the awaiting coroutine on its own executor with the result; an exception of `work` is
// rethrown there. A named `work` is used in place and must outlive the wait; a temporary is moved
// into the operation. The result type must be default-constructible. Once started, `work` runs to
// its end: a caller cancelled meanwhile still waits for it, so whatever it borrows stays valid.
template <typename Pool, typename F>
boost::asio::awaitable<std::invoke_result_t<std::remove_reference_t<F>&>> run_blocking(Pool&& pool, F&& work) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<F>,
                "name a closure that owns what it captures before handing it to run_blocking");
  using Result = std::invoke_result_t<std::remove_reference_t<F>&>;
  // co_spawn keeps the function object until its coroutine has ended, so what the lambda holds
  // (the caller's object by reference, or the temporary itself) lasts as long as the work.
  if constexpr (std::is_lvalue_reference_v<F>) {
    return boost::asio::co_spawn(
        pool, [&work]() -> boost::asio::awaitable<Result> { co_return work(); }, boost::asio::use_awaitable);
  } else {
    return boost::asio::co_spawn(
        pool, [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
  }
}

}  // namespace qb::async
