// The devices this device knows, each with its last sync state: the device map of the replica
// joined with the sync_peers table; and the paired flag the desktop derives from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync_endpoint.hpp"

namespace qb::sync {

struct DeviceRow {
  std::string id;
  std::string name;
  bool this_device = false;
  std::string added_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
};

// Every field as a key (absent ones null); written out, keys come in ascending order.
nlohmann::json to_json(const DeviceRow& row);

// The device map's entries in its order, each with last_sync_at and last_error of its sync_peers
// row; this device first (id and name, empty added_at) when the map does not hold it. Reads the
// replica file without the sync lock, under the store mutex (waiting as long as it takes).
// Throws store and replica errors; writes nothing.
boost::asio::awaitable<std::vector<DeviceRow>> device_rows(Inner& inner);

// Whether any row is another device that is not revoked.
boost::asio::awaitable<bool> has_paired_devices(Inner& inner);

}  // namespace qb::sync
