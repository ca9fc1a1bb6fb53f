// TEMPORARY STAND-IN, deleted when the replica's table side (src/core/replica/) is merged: the
// names device sync calls there (export, import, the device map), built thinly enough to sync
// real stores in the tests: no foreign-key repair and no vector reindex (both counted 0).
// Replace every include of this header with the real one and delete this file and its .cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "platform/time.hpp"

namespace qb::core::replica {

struct ImportStats {
  uint64_t upserted = 0;
  uint64_t deleted = 0;
  uint64_t orphans_fixed = 0;
  uint64_t reindexed = 0;
};

struct DeviceEntry {
  std::string id;
  std::string name;
  std::string added_at;
  std::optional<std::string> revoked_at;
};

// Copies the nine synced tables into the document (what differs) and commits.
void export_replica(crdt::Replica& replica, store::Store& store);
// Makes the synced tables hold exactly the document's rows, in one transaction.
ImportStats import_replica(crdt::Replica& replica, store::Store& store);

std::vector<DeviceEntry> list_devices(const crdt::Replica& replica);
bool is_paired(const crdt::Replica& replica, std::string_view id);
// "device {} was revoked" for a revoked id.
void add_device(crdt::Replica& replica, std::string_view id, std::string_view name, Time at);
// "no device {}" for an unknown id.
void revoke_device(crdt::Replica& replica, std::string_view id, Time at);
void unrevoke_device(crdt::Replica& replica, std::string_view id);

}  // namespace qb::core::replica
