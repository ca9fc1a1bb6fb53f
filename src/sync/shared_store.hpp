// The task store of a process that runs a sync endpoint, behind the one asynchronous mutex that
// every sync, pairing and device list of that process takes in turn (always before the sync
// lock). Holding a StoreLock is the only way to reach the store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/store/store.hpp"
#include "platform/async/async_mutex.hpp"

namespace qb::sync {

class SharedStore;

// The store, held: the mutex stays taken until this is dropped or released.
class StoreLock {
 public:
  StoreLock() = default;
  core::store::Store& store() const { return *store_; }
  explicit operator bool() const { return static_cast<bool>(guard_); }
  void release() { guard_.release(); }

 private:
  friend class SharedStore;
  StoreLock(async::AsyncMutex::Guard guard, core::store::Store* store) : guard_(std::move(guard)), store_(store) {}
  async::AsyncMutex::Guard guard_;
  core::store::Store* store_ = nullptr;
};

class SharedStore {
 public:
  explicit SharedStore(core::store::Store store) : store_(std::move(store)) {}

  // Waits as long as it takes.
  boost::asio::awaitable<StoreLock> lock();
  // Waits at most `limit`; nothing when the store did not come free in time.
  boost::asio::awaitable<std::optional<StoreLock>> lock_within(std::chrono::steady_clock::duration limit);
  // Takes the store when it is free; never waits.
  std::optional<StoreLock> try_lock();

 private:
  async::AsyncMutex mutex_;
  core::store::Store store_;
};

}  // namespace qb::sync
