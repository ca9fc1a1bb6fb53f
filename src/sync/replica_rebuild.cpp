#include "sync/replica_rebuild.hpp"

#include <cstdio>
#include <cstring>

#include "core/replica/devices.hpp"
#include "core/replica/export.hpp"
#include "core/store/replica_rows.hpp"
#include "platform/async/blocking.hpp"
#include "platform/fs/files.hpp"
#include "sync/sync_lock.hpp"

namespace qb::sync {

namespace {

// Whether the replica at `path`, which is not there, was there once: its index is, the store
// holds a paired device or has imported a sync.
bool was_there(const std::filesystem::path& path, core::store::Store* store) {
  if (crdt::replica_index_exists(path)) return true;
  if (!store) return false;
  if (!store->sync_peers().empty()) return true;
  const auto mark = core::store::replica_mark(*store);
  return mark && !mark->empty();
}

// Keeps what the store had seen of the history the index showed: the changes its mark's heads
// end, while the index holds them all (it is written after the file, before any import).
void keep_seen_history(core::store::Store& store, const crdt::Document& shown) {
  const auto mark = core::store::replica_mark(store);
  if (!mark || mark->empty() || !core::replica::holds_heads(shown, *mark)) return;
  std::vector<crdt::Hash> heads(mark->size() / sizeof(crdt::Hash));
  std::memcpy(heads.data(), mark->data(), mark->size());
  const std::vector<bool> seen = shown.ancestors(heads);
  core::store::LostHistory lost{*mark, {}};
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i]) lost.changes.append(reinterpret_cast<const char*>(shown.change_hash(i).data()), sizeof(crdt::Hash));
  core::store::keep_lost_history(store, lost);
}

}  // namespace

crdt::Replica open_replica_rebuilding(const std::filesystem::path& path, core::store::Store* store) {
  const std::filesystem::path index = crdt::replica_index_path(path);
  remove_stale_temporaries(path.parent_path(), [&](std::string_view name) {
    return name == path.filename().string() || name == index.filename().string();
  });
  std::optional<Error> damage;
  try {
    if (std::filesystem::exists(path) || !was_there(path, store)) return crdt::open_replica(path);
  } catch (const crdt::DamagedReplica& e) {
    damage = e;
  }
  crdt::Salvaged salvaged = damage ? crdt::salvage_replica(path) : crdt::salvage_missing_replica(path);
  crdt::Replica& replica = salvaged.replica;
  // The devices as the index last showed them, revoked ones with their time, then those of
  // sync_peers it did not show; none of them over what a peer's replica says of it.
  std::vector<core::replica::DeviceEntry> known;
  if (store && salvaged.shown) keep_seen_history(*store, *salvaged.shown);
  if (salvaged.shown) {
    try {
      known = core::replica::list_devices(crdt::Replica{std::move(*salvaged.shown), {}});
    } catch (const std::exception&) {
      // An index that shows less than a device map gives no devices.
    }
  }
  if (store) {
    for (const auto& peer : store->sync_peers()) {
      bool shown = false;
      for (const auto& entry : known) shown |= entry.id == peer.id;
      if (!shown) known.push_back(core::replica::DeviceEntry{peer.id, "", "", std::nullopt});
    }
  }
  for (const auto& entry : known) core::replica::restore_device(replica, entry);
  crdt::save_replica(replica);
  const bool devices = !core::replica::list_devices(replica).empty();
  const std::string what = damage ? fmt::format("{}; kept it as {} and made", damage->chain_text(), salvaged.kept.string())
                                  : fmt::format("{} is missing; made", path.string());
  // Without a device map, nobody is trusted anew on a guess (a device revoked elsewhere among
  // them): the devices pair again.
  std::fprintf(stderr, "%s the replica again from what still reads%s\n", what.c_str(),
               devices ? ", the task store and the paired devices"
                       : " and the task store; no paired device could be read from it (pair yours again)");
  return std::move(replica);
}

boost::asio::awaitable<crdt::Replica> replica_to_read(Inner& inner, StoreLock& held) {
  try {
    if (stamp_of(inner.replica_path).exists)
      co_return co_await async::run_blocking(inner.work, [&] { return crdt::open_replica(inner.replica_path); });
  } catch (const crdt::DamagedReplica&) {
    // Made again below, under the lock.
  }
  SyncGuard guard = co_await acquire_sync_lock(inner.replica_path, inner.work, kSyncLockLimit, &held.store());
  co_return std::move(guard.replica);
}

}  // namespace qb::sync
