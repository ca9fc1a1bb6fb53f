// Device sync end to end: separate data folders, each with its own `qb` processes, paired by the
// fixture; the stores compared with the sqlite3 tool.
#include <gtest/gtest.h>

#include "sync/sync_testing.hpp"

namespace qb::sync::testing {
namespace {

TEST(SyncE2e, ListenAndNowMakeTwoStoresEqual) {
  Device a("alpha"), b("beta");
  pair(a, b);
  add_goal(a, "ship the parser", 4);
  add_goal(b, "write the docs", 2);
  ASSERT_NE(a.tables(), b.tables());

  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  EXPECT_EQ(listen.out(), "Listening as beta (" + b.id() + "). Ctrl-C to stop.\n");

  auto now = a.qb({"sync", "now"});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, "✓ beta\n");
  EXPECT_EQ(listen.stop(), 0) << listen.err();
  EXPECT_EQ(listen.err(), "");
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(a.tables(), "ship the parser step 3"));
  EXPECT_TRUE(contains(a.tables(), "write the docs step 1"));

  // Both sides recorded the sync; the side that was dialled keeps the address it had.
  EXPECT_EQ(a.sql("SELECT id, addr, last_sync_at IS NOT NULL, last_error FROM sync_peers"),
            b.id() + "|" + b.addr_json() + "|1|\n");
  EXPECT_EQ(b.sql("SELECT id, addr, last_sync_at IS NOT NULL, last_error FROM sync_peers"),
            a.id() + "|" + a.addr_json() + "|1|\n");
}

}  // namespace
}  // namespace qb::sync::testing
