// Removing a teammate's collection from this device's library, on real devices: Ann removes Bob's
// collection while she listens, and the command says what it did. The syncs after it leave it
// removed on her device and whole on his, until Bob changes it.
#include <gtest/gtest.h>

#include "team/listening_team.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

using namespace listening_team;

bool lists_collection(const HostileDevice& who, const std::string& id) {
  const auto listed = who.run({"library", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  return listed.out.starts_with(id + " ") || listed.out.find("\n" + id + " ") != std::string::npos;
}

TEST_F(TeamHostile, AnothersCollectionRemovedHereStaysRemovedUntilItsAuthorChangesIt) {
  const std::filesystem::path docs = bob.home() / "user" / "docs";
  testing::write_file(docs / "guide.md", "# Guide\nrotate the keys monthly\n");
  ASSERT_EQ(bob.run({"library", "add", docs.string(), "--title", "Bob's guide"}).status, 0);
  const std::string synced = "✓ Ann (Crew): 0 collection(s) updated\n";
  EXPECT_EQ(bob.run({"library", "sync"}).out, synced);
  ASSERT_TRUE(lists_collection(ann, "docs"));

  const auto removed = ann.run({"library", "remove", "docs"});
  EXPECT_EQ(removed.out,
            "Removed docs here only: the collection stays with its author, Bob, and comes back here if they change "
            "it.\n")
      << removed.err;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(bob.run({"library", "sync"}).out, synced);
    bob_syncs();
    EXPECT_FALSE(lists_collection(ann, "docs")) << "round " << round;
    EXPECT_TRUE(lists_collection(bob, "docs")) << "round " << round;
  }

  testing::write_file(docs / "guide.md", "# Guide\nrotate the keys weekly\n");
  ASSERT_EQ(bob.run({"library", "add", docs.string()}).status, 0);
  EXPECT_EQ(bob.run({"library", "sync"}).out, synced);
  EXPECT_TRUE(lists_collection(ann, "docs"));
}

}  // namespace
}  // namespace qb::team
