// The map of paired devices that travels in the replica: one entry per device id with its
// name, when it was first added and, once revoked, when. Because it syncs with the rows, a
// device revoked on one device is refused by all of them after their next sync. Operations
// that change the map commit at once; none saves the replica.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/replica.hpp"
#include "platform/time.hpp"

namespace qb::core::replica {

using crdt::Replica;

// One entry of the device map. Times are RFC 3339 in UTC: whole seconds, a fraction of 3, 6
// or 9 digits only when not zero, offset "+00:00".
struct DeviceEntry {
  std::string id;
  std::string name;                       // empty when the entry has no text there
  std::string added_at;                   // empty when the entry has no text there
  std::optional<std::string> revoked_at;  // none while the device is trusted
  bool operator==(const DeviceEntry&) const = default;
};

// Every entry that is a map, in the document's key order, revoked ones included; empty when
// the document has no device map.
std::vector<DeviceEntry> list_devices(const Replica& replica);

// Whether `id` (byte for byte) has an entry without revoked_at.
bool is_paired(const Replica& replica, std::string_view id);

// Records the device (creating the map and entry when missing), sets its name, and sets
// added_at to `at` only when the entry has none. Refuses a revoked device with
// "device {id} was revoked", changing nothing.
void add_device(Replica& replica, std::string_view id, std::string_view name, Time at);

// Sets the entry's revoked_at to `at` (again when already revoked); the entry stays. Fails
// with "no device {id}" when the map holds no entry for it.
void revoke_device(Replica& replica, std::string_view id, Time at);

// Removes the entry's revoked_at; nothing when there is no such entry or it is not revoked.
void unrevoke_device(Replica& replica, std::string_view id);

// Writes `entry` as a copy of the device map gave it (its texts as they are, empty ones left out)
// for a replica made again, as what this device last knew: any peer's entry for the id wins over
// it (a revocation made elsewhere stands). An id the map holds already is left as it is.
void restore_device(Replica& replica, const DeviceEntry& entry);

}  // namespace qb::core::replica
