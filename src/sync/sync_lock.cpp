/*
 * Turns exclusive use of a replica file into one awaitable step: a lock file is polled, then the
 * replica is read while the lock is held. The wait is a timer on the caller's executor and the
 * read runs on the pool, so neither blocks the coroutine's thread.
 */
#include "sync/sync_lock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/blocking.hpp"
#include "platform/error.hpp"
#include "sync/replica_rebuild.hpp"

namespace qb::sync {

std::filesystem::path sync_lock_path(const std::filesystem::path& replica_path) {
  std::filesystem::path p = replica_path;
  p.replace_extension("lock");
  return p;
}

boost::asio::awaitable<SyncGuard> acquire_sync_lock(std::filesystem::path replica_path,
                                                    boost::asio::any_io_executor pool,
                                                    std::chrono::milliseconds limit, core::store::Store* store) {
  const auto lock_path = sync_lock_path(replica_path);
  std::optional<LockFile> lock = LockFile::try_lock(lock_path);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (!lock) {
    // Tested only after a failed attempt, so a limit of zero still gives one try. The last pause
    // may end past the deadline and is still followed by an attempt.
    if (std::chrono::steady_clock::now() >= deadline) throw SyncLockBusy();
    pause.expires_after(kSyncLockInterval);
    co_await pause.async_wait(boost::asio::use_awaitable);
    lock = LockFile::try_lock(lock_path);
  }
  // Nobody else writes the file while the lock is held, so stamp and content agree.
  auto [replica, stamp] = co_await async::run_blocking(pool, [&replica_path, store] {
    crdt::Replica replica = open_replica_rebuilding(replica_path, store);
    // Stamped after opening, because opening may remake the replica.
    return std::make_pair(std::move(replica), stamp_of(replica_path));
  });
  co_return SyncGuard{std::move(replica), stamp, std::move(*lock)};
}

}  // namespace qb::sync
