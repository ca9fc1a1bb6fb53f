// The device map: adding, renaming, revoking and unrevoking, the exact time texts, entries
// that are not what they should be, and concurrent changes on two devices.
#include "core/replica/devices.hpp"

#include <gtest/gtest.h>

#include "replica_fixture.hpp"
#include "testing/errors.hpp"

namespace qb::core::replica {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Exercises the device map kept inside a replica's document: device ids are its keys, and each
// entry holds a name, the time it was added and perhaps the time it was revoked. The tests change
// entries through the add, revoke and unrevoke calls, or write odd values straight into the
// document, then read them back as a list. Times are offsets from one fixed moment, so the texts
// can be compared exactly. The last test syncs two replicas to show how separate edits of one
// entry merge.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// 2026-01-02T03:04:05 UTC plus `extra`.
Time at(nanoseconds extra = nanoseconds(0)) { return Time(seconds(1767323045)) + extra; }

TEST(ReplicaDevices, AddRenameRevokeUnrevoke) {
  Replica r{crdt::fresh_document(), {}};
  EXPECT_TRUE(list_devices(r).empty());
  EXPECT_FALSE(is_paired(r, kA));

  add_device(r, kA, "laptop", at());
  add_device(r, kA, "work laptop", at(seconds(60)));  // the name changes, added_at stays
  add_device(r, kB, "phone", at(milliseconds(120)));
  EXPECT_EQ(list_devices(r), (std::vector<DeviceEntry>{{kA, "work laptop", "2026-01-02T03:04:05+00:00", std::nullopt},
                                                        {kB, "phone", "2026-01-02T03:04:05.120+00:00", std::nullopt}}));
  EXPECT_TRUE(is_paired(r, kA));
  // An id must match in full; this one is a single character short.
  EXPECT_FALSE(is_paired(r, kA.substr(1)));

  const size_t changes = r.doc.change_count();
  revoke_device(r, kB, at(seconds(3600)));
  EXPECT_EQ(r.doc.change_count(), changes + 1);  // each change commits at once
  EXPECT_FALSE(is_paired(r, kB));
  EXPECT_EQ(list_devices(r)[1].revoked_at, "2026-01-02T04:04:05+00:00");
  // Adding cannot bring back a revoked device, nor rename it: unrevoke_device has to come first.
  EXPECT_EQ(qb::testing::error_of([&] { add_device(r, kB, "phone again", at()); }), "device " + kB + " was revoked");
  EXPECT_EQ(list_devices(r)[1].name, "phone");

  unrevoke_device(r, kB);
  EXPECT_TRUE(is_paired(r, kB));
  add_device(r, kB, "new phone", at(seconds(7200)));
  // Unrevoking clears revoked_at, and the later add changes just the name: added_at keeps its .120
  // fraction instead of moving two hours on.
  EXPECT_EQ(list_devices(r)[1], (DeviceEntry{kB, "new phone", "2026-01-02T03:04:05.120+00:00", std::nullopt}));

  EXPECT_EQ(qb::testing::error_of([&] { revoke_device(r, "unknown", at()); }), "no device unknown");
  const size_t before = r.doc.change_count();
  unrevoke_device(r, kA);         // not revoked: nothing
  unrevoke_device(r, "unknown");  // no entry: nothing
  EXPECT_EQ(r.doc.change_count(), before);
  // Calls that do nothing must not leave an uncommitted operation behind either.
  EXPECT_EQ(r.doc.pending_ops(), 0u);
}

TEST(ReplicaDevices, TimeTexts) {
  struct Case {
    nanoseconds extra;
    std::string text;
  };
  // The fraction takes the fewest digits out of none, three, six or nine that hold the value
  // exactly, so a single nanosecond needs all nine.
  const Case cases[] = {
      {nanoseconds(0), "2026-01-02T03:04:05+00:00"},
      {milliseconds(120), "2026-01-02T03:04:05.120+00:00"},
      {nanoseconds(123456000), "2026-01-02T03:04:05.123456+00:00"},
      {nanoseconds(1), "2026-01-02T03:04:05.000000001+00:00"},
      {nanoseconds(999999999), "2026-01-02T03:04:05.999999999+00:00"},
  };
  for (const auto& c : cases) {
    Replica r{crdt::fresh_document(), {}};
    add_device(r, kA, "x", at(c.extra));
    revoke_device(r, kA, at(c.extra));
    EXPECT_EQ(list_devices(r), (std::vector<DeviceEntry>{{kA, "x", c.text, c.text}}));
  }
}

TEST(ReplicaDevices, EntriesThatAreNotWellFormed) {
  Replica r{crdt::fresh_document(), {}};
  crdt::Document& doc = r.doc;
  // Written straight into the document, because add_device would not produce such entries.
  const crdt::ObjId devices = crdt::map_at(doc, crdt::kRoot, "devices");
  doc.put(devices, "scalar", std::string("not an entry"));
  const crdt::ObjId odd = crdt::map_at(doc, devices, "odd");
  doc.put(odd, "name", int64_t{7});
  doc.put(odd, "revoked_at", true);
  doc.commit();
  // A name that is not text lists as empty; a revoked_at that is not text counts as none.
  EXPECT_EQ(list_devices(r), (std::vector<DeviceEntry>{{"odd", "", "", std::nullopt}}));
  // An entry has to be a map: "odd" is one and has no usable revoked_at, so it counts as paired,
  // while "scalar" is not treated as a device at all.
  EXPECT_TRUE(is_paired(r, "odd"));
  EXPECT_FALSE(is_paired(r, "scalar"));
  EXPECT_EQ(qb::testing::error_of([&] { revoke_device(r, "scalar", at()); }), "no device scalar");

  // This replaces the whole map with text, which then reads as having no devices.
  doc.put(crdt::kRoot, "devices", std::string("no map"));
  doc.commit();
  EXPECT_TRUE(list_devices(r).empty());
  EXPECT_EQ(qb::testing::error_of([&] { revoke_device(r, kA, at()); }), "no device " + kA);
  add_device(r, kA, "laptop", at());  // a device map is made again
  EXPECT_TRUE(is_paired(r, kA));
}

TEST(ReplicaDevices, ARevocationAndARenameOnTwoDevicesBothSurvive) {
  Replica one{crdt::fresh_document(), {}};
  Replica two{crdt::fresh_document(), {}};
  add_device(one, kA, "laptop", at());
  add_device(one, kB, "phone", at());
  // Both replicas need the phone's entry before they part, so that the next two edits touch the
  // same entry.
  sync(one, two);
  revoke_device(one, kB, at(seconds(10)));
  // Replica two has not seen the revocation yet, so this add is not refused and acts as a rename.
  add_device(two, kB, "old phone", at(seconds(20)));
  sync(one, two);
  // The edits touch different fields, so both last: the name comes from two, the revocation at
  // 03:04:15 from one, and added_at stays at the first add's time.
  for (Replica* r : {&one, &two})
    EXPECT_EQ(list_devices(*r)[1], (DeviceEntry{kB, "old phone", "2026-01-02T03:04:05+00:00",
                                                 "2026-01-02T03:04:15+00:00"}));
}

}  // namespace
}  // namespace qb::core::replica
