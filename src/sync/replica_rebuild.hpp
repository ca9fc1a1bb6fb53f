// A replica file that does not load (damaged, or cut short with no index that names the part
// before), or that is gone while the store shows it was there (the index beside it, paired devices
// in sync_peers, or a sync imported), does not stop syncing. Under the sync lock a copy of a
// damaged file is kept beside as "{name}.damaged-{unix seconds}" and the replica made again in its
// place from what of the file still loads, with the devices the index last showed and those of
// sync_peers, and saved at once. The task store's rows are not written into it: the store keeps
// them as what this device last knew, its unsynced writes (the change log) go out at the next
// sync, and every change of a peer's that the rebuilt replica lacks comes back from the paired
// devices and wins over what the store held. Said once, on standard error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "sync/shared_store.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

// Opens the replica at `path` for a holder of the sync lock, made again as above when the file does
// not load, or is gone while `store` (when given) or the index shows it was there. First removes the
// temporary files that a killed save of the replica or its index left. Errors: "reading {path}",
// and those of the copy and the save.
crdt::Replica open_replica_rebuilding(const std::filesystem::path& path, core::store::Store* store = nullptr);

// The replica to read the device map of, for a caller that holds the store but not the sync lock:
// the file as it is, made again first under the sync lock when it does not load or is gone.
boost::asio::awaitable<crdt::Replica> replica_to_read(Inner& inner, StoreLock& held);

}  // namespace qb::sync
