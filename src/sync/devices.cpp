/*
 * Joins the replica's device list with the stored sync state, and renders or sums up the result.
 * device_rows gathers both sources under the store lock and joins them on the pool;
 * has_paired_devices runs that whole join and looks only at the rows.
 */
#include "sync/devices.hpp"

#include "core/replica/devices.hpp"
#include "platform/async/blocking.hpp"
#include "sync/replica_rebuild.hpp"

namespace qb::sync {

namespace {
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json to_json(const DeviceRow& row) {
  return {{"id", row.id},
          {"name", row.name},
          {"this_device", row.this_device},
          {"added_at", row.added_at},
          {"revoked_at", optional_text(row.revoked_at)},
          {"last_sync_at", optional_text(row.last_sync_at)},
          {"last_error", optional_text(row.last_error)}};
}

boost::asio::awaitable<std::vector<DeviceRow>> device_rows(Inner& inner) {
  StoreLock held = co_await inner.store->lock();
  crdt::Replica replica = co_await replica_to_read(inner, held);
  // The closure borrows `held` and `replica` from this frame, which stays alive until the pool
  // work ends.
  co_return co_await async::run_blocking(inner.work, [&] {
    auto peers = held.store().sync_peers();
    auto entries = core::replica::list_devices(replica);
    bool listed = false;
    for (const auto& e : entries) listed |= e.id == inner.id;
    // On device A, a map of B and C lists A, B, C; a map of B and A keeps its order.
    if (!listed) entries.insert(entries.begin(), core::replica::DeviceEntry{inner.id, inner.name, "", std::nullopt});
    std::vector<DeviceRow> rows;
    for (auto& e : entries) {
      DeviceRow row{e.id, e.name, e.id == inner.id, e.added_at, e.revoked_at, std::nullopt, std::nullopt};
      for (const auto& p : peers) {
        // A device without a peer row keeps both sync fields null.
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
    // This device is in the list even when nothing is paired, so it must not count: itself plus
    // one revoked device gives false.
    if (!row.this_device && !row.revoked_at) co_return true;
  }
  co_return false;
}

}  // namespace qb::sync
