#include "sync/replica_rebuild.hpp"

#include <cstdio>

#include "core/replica/devices.hpp"
#include "platform/async/blocking.hpp"
#include "sync/sync_lock.hpp"

namespace qb::sync {

crdt::Replica open_replica_rebuilding(const std::filesystem::path& path) {
  std::optional<Error> damage;
  try {
    return crdt::open_replica(path);
  } catch (const crdt::DamagedReplica& e) {
    damage = e;
  }
  crdt::Salvaged salvaged = crdt::salvage_replica(path);
  crdt::Replica& replica = salvaged.replica;
  // The devices as the index last showed them, revoked ones with their time, for those the part
  // that loads lacks.
  if (salvaged.shown) {
    try {
      for (const auto& entry : core::replica::list_devices(crdt::Replica{std::move(*salvaged.shown), {}}))
        core::replica::restore_device(replica, entry);
    } catch (const std::exception&) {
      // An index that shows less than a device map gives no devices.
    }
  }
  crdt::save_replica(replica);
  const bool devices = !core::replica::list_devices(replica).empty();
  // Without a device map, nobody is trusted anew on a guess (a device revoked elsewhere among
  // them): the devices pair again.
  std::fprintf(stderr, "%s; kept it as %s and made the replica again from what still reads%s\n",
               damage->chain_text().c_str(), salvaged.kept.string().c_str(),
               devices ? ", the task store and the paired devices"
                       : " and the task store; no paired device could be read from it (pair yours again)");
  return std::move(replica);
}

boost::asio::awaitable<crdt::Replica> replica_to_read(Inner& inner, StoreLock&) {
  try {
    co_return co_await async::run_blocking(inner.work, [&] { return crdt::open_replica(inner.replica_path); });
  } catch (const crdt::DamagedReplica&) {
    // Made again below, under the lock.
  }
  SyncGuard guard = co_await acquire_sync_lock(inner.replica_path, inner.work);
  co_return std::move(guard.replica);
}

}  // namespace qb::sync
