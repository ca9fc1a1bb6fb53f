#include "sync/devices.hpp"

#include "core/replica/devices.hpp"
#include "sync/blocking.hpp"

namespace qb::sync {

boost::asio::awaitable<std::vector<DeviceRow>> device_rows(Inner& inner) {
  StoreLock held = co_await inner.store->lock();
  co_return co_await run_blocking(inner.work, [&] {
    auto peers = held.store().sync_peers();
    auto entries = core::replica::list_devices(crdt::open_replica(inner.replica_path));
    bool listed = false;
    for (const auto& e : entries) listed |= e.id == inner.id;
    if (!listed) entries.insert(entries.begin(), core::replica::DeviceEntry{inner.id, inner.name, "", std::nullopt});
    std::vector<DeviceRow> rows;
    for (auto& e : entries) {
      DeviceRow row{e.id, e.name, e.id == inner.id, e.added_at, e.revoked_at, std::nullopt, std::nullopt};
      for (const auto& p : peers) {
        if (p.id != e.id) continue;
        row.last_sync_at = p.last_sync_at;
        row.last_error = p.last_error;
        break;
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

boost::asio::awaitable<bool> has_paired_devices(Inner& inner) {
  auto rows = co_await device_rows(inner);
  for (const auto& row : rows) {
    if (!row.this_device && !row.revoked_at) co_return true;
  }
  co_return false;
}

}  // namespace qb::sync
