/*
 * Each way of taking the store wins the mutex first and pairs its guard with the store's address,
 * so a StoreLock must not outlive its SharedStore.
 */
#include "sync/shared_store.hpp"

namespace qb::sync {

boost::asio::awaitable<StoreLock> SharedStore::lock() { co_return StoreLock(co_await mutex_.lock(), &store_); }

boost::asio::awaitable<std::optional<StoreLock>> SharedStore::lock_within(std::chrono::steady_clock::duration limit) {
  auto guard = co_await mutex_.lock_within(limit);
  if (!guard) co_return std::nullopt;
  co_return StoreLock(std::move(*guard), &store_);
}

std::optional<StoreLock> SharedStore::try_lock() {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  return StoreLock(std::move(*guard), &store_);
}

}  // namespace qb::sync
