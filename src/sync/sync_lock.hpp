// The sync lock: the cross-process exclusion around every read-modify-write of the replica
// file. It is an flock on `replica.lock` beside `replica.automerge`, tried every 50 ms for up to
// 5 s on a timer (no thread sleeps), and taking it loads the replica, so the replica in hand is
// always one read under the lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "sync/device_map.hpp"

namespace qb::sync {

inline constexpr std::chrono::milliseconds kSyncLockLimit{5000};
inline constexpr std::chrono::milliseconds kSyncLockInterval{50};

// The lock held together with the replica loaded under it. Dropping it lets go of the lock.
struct SyncGuard {
  crdt::Replica replica;
  FileStamp stamp;  // of the file the replica was loaded from
  LockFile lock;
};

// The lock kept by another holder past the limit: "another qb process is syncing".
class SyncLockBusy : public Error {
 public:
  SyncLockBusy() : Error("another qb process is syncing") {}
};

// The lock file of a replica: its path with the extension replaced by "lock".
std::filesystem::path sync_lock_path(const std::filesystem::path& replica_path);

// Takes the lock of `replica_path` and loads the replica on `pool`, made again when its file does
// not load, or is gone while `store` (the caller's, held) shows it was there (replica_rebuild.hpp). Throws the system error when the lock file cannot be opened or
// locked, SyncLockBusy when another holder keeps it past `limit` (counted from the first attempt),
// and the errors of reading or remaking the replica ("reading {}") with the lock already let go.
boost::asio::awaitable<SyncGuard> acquire_sync_lock(std::filesystem::path replica_path,
                                                    boost::asio::any_io_executor pool,
                                                    std::chrono::milliseconds limit = kSyncLockLimit,
                                                    core::store::Store* store = nullptr);

}  // namespace qb::sync
