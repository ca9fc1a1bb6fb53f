// kill -9 at random moments of repeated syncs, on either side, with a `qb` command writing beside
// each: both stores stay sound, the replicas load, no row that was there is lost, no write is
// undone, the sync lock is free, and the next sync converges.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>

#include "platform/fs/files.hpp"
#include "sync/sync_lock.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync::testing {
namespace {

using namespace std::chrono_literals;

std::set<std::string> lines_of(const std::string& text) {
  auto lines = Device::split_lines(text);
  return {lines.begin(), lines.end()};
}

// Every goal and task id of the store.
std::set<std::string> row_ids(const Device& d) {
  return lines_of(d.sql("SELECT 'g' || id FROM goals UNION ALL SELECT 't' || id FROM tasks"));
}

void expect_sound(const Device& d, const std::set<std::string>& earlier, const std::string& when) {
  EXPECT_EQ(d.sql("PRAGMA integrity_check"), "ok\n") << d.name() << " " << when;
  EXPECT_EQ(d.sql("PRAGMA foreign_key_check"), "") << d.name() << " " << when;
  EXPECT_NO_THROW(crdt::open_replica(d.replica_path())) << d.name() << " " << when;
  EXPECT_TRUE(LockFile::try_lock(sync_lock_path(d.replica_path())).has_value()) << d.name() << " " << when;
  auto now_ids = row_ids(d);
  for (const auto& id : earlier) EXPECT_TRUE(now_ids.count(id)) << d.name() << " lost " << id << " " << when;
}

TEST(SyncCrash, KilledAtRandomMomentsTheStoresStaySoundAndConverge) {
  Device a("alpha"), b("beta");
  pair(a, b);
  add_goal(a, "alpha's first", 150);
  add_goal(b, "beta's first", 150);
  // How long a sync of one such round takes here, start of `qb` included: the kills land within it.
  auto span = std::chrono::milliseconds(400);
  {
    add_goal(a, "warm-up", 40);
    Background listen(b, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");
    span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(listen.stop(), 0);
  }
  unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", span " + std::to_string(span.count()) + " ms");
  int killed_running = 0;
  for (int round = 0; round < 10; ++round) {
    std::string when = "in round " + std::to_string(round);
    auto earlier_a = row_ids(a), earlier_b = row_ids(b);
    add_goal(round % 2 ? a : b, "round " + std::to_string(round), 40);
    // beta edits a task that alpha cancels while it syncs: both changes stand.
    std::string task = a.sql("SELECT id FROM tasks WHERE title = 'alpha''s first step " + std::to_string(round) + "'");
    ASSERT_FALSE(task.empty()) << when;
    task.pop_back();
    b.sql("UPDATE tasks SET title = 'edited on beta', updated_at = '2026-01-01 10:00:00+00:00' WHERE id = '" + task + "'");
    {
      Background listen(b, {"sync", "listen"});
      ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
      Background now(a, {"sync", "now"});
      Background cancel(a, {"cancel", task});
      auto delay = std::uniform_int_distribution<long>(0, span.count())(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      int status;
      if (round % 2) {
        status = now.stop(SIGKILL);
        listen.stop(SIGINT);
      } else {
        status = listen.stop(SIGKILL);
        now.stop(SIGINT);
      }
      killed_running += status == 128 + SIGKILL;
      EXPECT_TRUE(qb::testing::poll_until([&] { return cancel.ended(); }));
    }
    EXPECT_EQ(a.sql("SELECT status FROM tasks WHERE id = '" + task + "'"), "cancelled\n") << when;
    expect_sound(a, earlier_a, when);
    expect_sound(b, earlier_b, when);
  }
  EXPECT_GE(killed_running, 5);  // most kills hit a process at work
  std::cout << "kill -9 hit a process at work in " << killed_running << " of 10 rounds\n";
  // A sync with nobody killed brings both to the same rows.
  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");
  EXPECT_EQ(listen.stop(), 0);
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(a.tables(), "round 9 step 39"));
  for (const Device* d : {&a, &b})
    EXPECT_EQ(d->sql("SELECT count(*) FROM tasks WHERE status = 'cancelled' AND title = 'edited on beta'"), "10\n");
}

}  // namespace
}  // namespace qb::sync::testing
