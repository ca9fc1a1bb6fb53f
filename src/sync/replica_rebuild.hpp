// A replica file that does not load (damaged, or cut short with no index that names the part
// before) does not stop syncing. Under the sync lock a copy of it is kept beside as "{name}.damaged-
// {unix seconds}" and the replica made again in its place from what of the file still loads, with
// the devices the index beside it last showed, and saved at once. The task store's rows go back in
// at the next export, and the rest of the history comes back from the paired devices as they
// sync. Said once, on standard error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "crdt/replica.hpp"
#include "sync/shared_store.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

// Opens the replica at `path` for a holder of the sync lock, made again as above when the file does
// not load. Errors: "reading {path}", and those of the copy and the save.
crdt::Replica open_replica_rebuilding(const std::filesystem::path& path);

// The replica to read the device map of, for a caller that holds the store but not the sync lock:
// the file as it is, made again first under the sync lock when it does not load.
boost::asio::awaitable<crdt::Replica> replica_to_read(Inner& inner, StoreLock& held);

}  // namespace qb::sync
