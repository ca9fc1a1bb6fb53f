// Running store and replica work (SQLite, loading, saving, merging) on the pool of threads for
// blocking work, so that the endpoint's I/O thread keeps serving packets meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace qb::sync {

namespace detail {

// `work` is a parameter, so it lives in the coroutine's frame (a lambda coroutine's captures
// would not).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F work) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    work();
    co_return;
  } else {
    co_return work();
  }
}

}  // namespace detail

// Runs `work()` on `pool` and resumes the caller on its own executor with the result or the
// exception. A caller cancelled meanwhile still waits for `work` to finish (it cannot be cut
// short), so whatever `work` borrows outlives it.
// Pass a closure that captures by reference, or a named one: g++ 12 destroys a closure that
// captures by value twice when it is made inside the co_await expression.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F work) {
  return boost::asio::co_spawn(std::move(pool), detail::call(std::move(work)), boost::asio::use_awaitable);
}

}  // namespace qb::sync
