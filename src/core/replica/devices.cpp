/*
 * Keeps the device list inside the replicated document, as a map under the root from device id to
 * a map of name, added_at and revoked_at. A device is paired while its entry exists without
 * revoked_at. Revoking adds that key and keeps the entry, which lets add_device refuse the id
 * until unrevoke_device takes the key away. Lookups go through existing_map, so reading creates
 * nothing.
 */
#include "core/replica/devices.hpp"

#include "platform/error.hpp"

namespace qb::core::replica {

namespace {

constexpr std::string_view kDevices = "devices";

// The map at `key` of `parent`, or nothing when the key is absent or holds anything else.
std::optional<crdt::ObjId> existing_map(const crdt::Document& doc, crdt::ObjId parent, std::string_view key) {
  auto value = doc.get(parent, key);
  if (!value || !value->is_map()) return std::nullopt;
  return value->map;
}

}  // namespace

std::vector<DeviceEntry> list_devices(const Replica& replica) {
  const crdt::Document& doc = replica.doc;
  std::vector<DeviceEntry> out;
  auto devices = existing_map(doc, crdt::kRoot, kDevices);
  if (!devices) return out;
  for (std::string& id : doc.keys(*devices)) {
    auto entry = existing_map(doc, *devices, id);
    // An entry that is not a map is skipped, not reported as an error.
    if (!entry) continue;
    // id is moved only here, after the lookup that needed it.
    out.push_back(DeviceEntry{std::move(id), crdt::text_at(doc, *entry, "name").value_or(""),
                              crdt::text_at(doc, *entry, "added_at").value_or(""),
                              crdt::text_at(doc, *entry, "revoked_at")});
  }
  return out;
}

bool is_paired(const Replica& replica, std::string_view id) {
  for (const auto& device : list_devices(replica))
    if (device.id == id && !device.revoked_at) return true;
  return false;
}

void add_device(Replica& replica, std::string_view id, std::string_view name, Time at) {
  // Comes before any write, so a refused device leaves the document unchanged.
  for (const auto& device : list_devices(replica))
    if (device.id == id && device.revoked_at) fail("device {} was revoked", id);
  crdt::Document& doc = replica.doc;
  const crdt::ObjId entry = crdt::map_at(doc, crdt::map_at(doc, crdt::kRoot, kDevices), id);
  doc.put(entry, "name", std::string(name));
  // Adding a known device again updates its name but keeps the time it was first added.
  if (!doc.get(entry, "added_at")) doc.put(entry, "added_at", rfc3339_text(at));
  doc.commit();
}

void revoke_device(Replica& replica, std::string_view id, Time at) {
  crdt::Document& doc = replica.doc;
  auto devices = existing_map(doc, crdt::kRoot, kDevices);
  auto entry = devices ? existing_map(doc, *devices, id) : std::nullopt;
  if (!entry) fail("no device {}", id);
  // Revoking again replaces the earlier time.
  doc.put(*entry, "revoked_at", rfc3339_text(at));
  doc.commit();
}

void unrevoke_device(Replica& replica, std::string_view id) {
  crdt::Document& doc = replica.doc;
  auto devices = existing_map(doc, crdt::kRoot, kDevices);
  auto entry = devices ? existing_map(doc, *devices, id) : std::nullopt;
  // Nothing to undo, so an unknown or unrevoked device returns without a commit.
  if (!entry || !doc.get(*entry, "revoked_at")) return;
  doc.remove(*entry, "revoked_at");
  doc.commit();
}

void restore_device(Replica& replica, const DeviceEntry& entry) {
  crdt::Document& doc = replica.doc;
  // An entry already present is left as it is, even if its fields differ from the given one.
  if (auto devices = existing_map(doc, crdt::kRoot, kDevices); devices && existing_map(doc, *devices, entry.id)) return;
  // Beside everything else and under it, so that at the entry's key every peer's entry wins; the
  // same entry restored on two devices is the same change.
  const std::string identity =
      entry.id + '\0' + entry.name + '\0' + entry.added_at + '\0' + entry.revoked_at.value_or("");
  // The zero bytes in identity keep field borders apart: id "ab" with name "c" differs from id "a"
  // with name "bc".
  crdt::apply_beside_first_change(doc, identity, [&](crdt::Document& beside) {
    const crdt::ObjId map = beside.put_map(*existing_map(beside, crdt::kRoot, kDevices), entry.id);
    // Empty name and added_at are left out; list_devices reads the missing keys back as "".
    if (!entry.name.empty()) beside.put(map, "name", entry.name);
    if (!entry.added_at.empty()) beside.put(map, "added_at", entry.added_at);
    if (entry.revoked_at) beside.put(map, "revoked_at", *entry.revoked_at);
  });
}

}  // namespace qb::core::replica
