// A listener and the memory commands of its own device side by side: Ann records and searches
// learnings while she listens, and Bob syncs after each command. The listener keeps its ledger
// open between syncs, so whatever it opens beside that connection must leave the connection's
// hold on the file (the kernel's record of its locks and open files shows it), and every sync
// gets what Ann recorded.
#include <gtest/gtest.h>

#include "team/listening_team.hpp"
#include "testing/database_locks.hpp"

namespace qb::team {
namespace {

using namespace listening_team;

TEST_F(TeamHostile, MemoryCommandsBesideTheListenerLeaveItsLedgerWhole) {
  bob_syncs();
  const pid_t listener = listen->pid();
  EXPECT_EQ(testing::database_lock_faults(listener), std::vector<std::string>{});
  for (int round = 1; round <= 3; ++round) {
    const std::string learning = "rotate the deploy keys, round " + std::to_string(round);
    const auto recorded = ann.run({"memory", "record", learning, "--space", "team"});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(testing::database_lock_faults(listener), std::vector<std::string>{}) << "after record " << round;
    const auto received = bob.run({"team", "sync"});
    EXPECT_EQ(received.out, "✓ Ann (Crew): 1 received, 0 sent\n") << received.err;
    EXPECT_EQ(testing::database_lock_faults(listener), std::vector<std::string>{}) << "after sync " << round;

    const auto searched = ann.run({"memory", "search", "deploy keys"});
    ASSERT_EQ(searched.status, 0) << searched.err;
    EXPECT_NE(searched.out.find(learning), std::string::npos) << searched.out;
    EXPECT_EQ(testing::database_lock_faults(listener), std::vector<std::string>{}) << "after search " << round;
    bob_syncs();
  }
  const auto found = bob.run({"memory", "search", "deploy keys"});
  for (int round = 1; round <= 3; ++round)
    EXPECT_NE(found.out.find("rotate the deploy keys, round " + std::to_string(round)), std::string::npos) << found.out;
}

}  // namespace
}  // namespace qb::team
