// Writes that other programs make on a device's store while that device syncs: `qb` commands
// beside `qb sync now` and `qb sync listen`, API calls of `qb serve` beside its own syncs. The
// other device is played by the test, which makes them between two frames of the exchange, so
// that each lands at a known moment. None is undone, and the next sync carries each to the other
// side.
#include <gtest/gtest.h>

#include <future>

#include "sync/scripted_device.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync::testing {
namespace {

// One sync of real processes: `b` listens, `a` dials.
void sync_once(const Device& a, const Device& b) {
  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ " + b.name() + "\n");
  EXPECT_EQ(listen.stop(), 0);
}

// What both devices share after one sync: a goal of three tasks and a pattern. Then `b` retitles
// the first task and rewrites the pattern's guidance, edits `a` has not seen yet.
std::string share(const Device& a, const Device& b) {
  pair(a, b);
  add_goal(a, "shared", 3);
  a.sql("INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, created_at, "
        "updated_at) VALUES ('p-shared', 'the build is slow', 'use the cache', 'global', 0.5, 'approved', 'user', "
        "'2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00')");
  sync_once(a, b);
  std::string task = a.sql("SELECT id FROM tasks WHERE title = 'shared step 0'");
  task.pop_back();
  b.sql("UPDATE tasks SET title = 'retitled on " + b.name() + "' WHERE id = '" + task +
        "'; UPDATE patterns SET guidance = 'wait for the cache' WHERE id = 'p-shared';");
  return task;
}

// The writes made during the exchange, by `qb` commands on `a`'s data folder.
void write_with_commands(const Device& a, const std::string& task) {
  EXPECT_EQ(a.qb({"cancel", task}).status, 0);
  EXPECT_EQ(a.qb({"patterns", "delete", "p-shared"}).status, 0);
}

// Both edits of the other device and both writes stand.
void expect_kept(const Device& d, const Device& editor, const std::string& task) {
  EXPECT_EQ(d.sql("SELECT title, status FROM tasks WHERE id = '" + task + "'"),
            "retitled on " + editor.name() + "|cancelled\n")
      << d.name();
  EXPECT_EQ(d.sql("SELECT count(*) FROM patterns WHERE id = 'p-shared'"), "0\n") << d.name();
}

// After the exchange that `a` wrote during: the writes and `b`'s edits stand on `a`, and after the
// next sync on `b` too, both alike.
void expect_kept_then_carried(const Device& a, const Device& b, const std::string& task, bool wrote) {
  EXPECT_TRUE(wrote);
  expect_kept(a, b, task);
  sync_once(a, b);
  expect_kept(b, b, task);
  EXPECT_EQ(a.tables(), b.tables());
}

// When the test writes: before the frame for which `at` holds, once.
struct Moment {
  const char* name;
  std::function<bool(int frame, bool empty, bool settles)> at;
};

BeforeFrame once_at(const Moment& m, std::function<void()> write, bool& wrote) {
  return [&m, write, &wrote](int frame, bool empty, bool settles) {
    if (wrote || !m.at(frame, empty, settles)) return;
    write();
    wrote = true;
  };
}

TEST(SyncWritesDuring, WritesBesideQbSyncNowOutliveItsSyncAndReachThePeer) {
  const Moment moments[] = {
      {"before beta's first answer: alpha has exported and sent its first frame",
       [](int frame, bool, bool) { return frame == 1; }},
      {"before beta's last answer, after which alpha imports", [](int, bool, bool settles) { return settles; }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    Device a("alpha"), b("beta");
    const std::string task = share(a, b);
    bool wrote = false;
    {
      ScriptedDevice beta(b);
      beta.listen(once_at(m, [&] { write_with_commands(a, task); }, wrote));
      auto now = a.qb({"sync", "now"});
      EXPECT_EQ(now.status, 0) << now.err;
      EXPECT_EQ(now.out, "✓ beta\n");
      EXPECT_EQ(beta.accepted().error, "");
    }
    expect_kept_then_carried(a, b, task, wrote);
  }
}

TEST(SyncWritesDuring, WritesBesideQbSyncListenOutliveTheSyncItAnswersAndReachThePeer) {
  const Moment moments[] = {
      {"after alpha's first answer: it has exported", [](int frame, bool, bool) { return frame == 2; }},
      {"before beta's first empty frame, on which alpha imports", [](int, bool empty, bool) { return empty; }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    Device a("alpha"), b("beta");
    const std::string task = share(a, b);
    bool wrote = false;
    {
      Background listen(a, {"sync", "listen"});
      ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
      ScriptedDevice beta(b);
      ScriptedEnd end = beta.dial(a, once_at(m, [&] { write_with_commands(a, task); }, wrote));
      EXPECT_EQ(end.error, "");
      EXPECT_EQ(listen.stop(), 0);
    }
    expect_kept_then_carried(a, b, task, wrote);
  }
}

// `qb serve` syncs on its own connection to the store while its API writes on another: the
// API's writes stand through a sync it answers and one its sync_now starts.
TEST(SyncWritesDuring, WritesThroughQbServeOutliveItsSyncs) {
  for (bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "a sync it answers" : "its sync_now");
    Device a("alpha"), b("beta");
    const std::string task = share(a, b);
    bool wrote = false;
    {
      ServeProcess serve(a);
      auto write = [&] {
        serve.value("set_status", {{"task_id", task}, {"status", "cancelled"}});
        serve.value("pattern_action", {{"id", "p-shared"}, {"action", "delete"}});
      };
      ScriptedDevice beta(b);
      if (answering) {
        const Moment m{"", [](int frame, bool, bool) { return frame == 2; }};
        EXPECT_EQ(beta.dial(a, once_at(m, write, wrote)).error, "");
      } else {
        const Moment m{"", [](int, bool, bool settles) { return settles; }};
        beta.listen(once_at(m, write, wrote));
        const nlohmann::json results = serve.value("sync_now")["results"];
        ASSERT_EQ(results.size(), 1u) << results.dump();
        EXPECT_EQ(results[0]["ok"], true) << results.dump();
        EXPECT_EQ(beta.accepted().error, "");
      }
      EXPECT_EQ(serve.process().stop(SIGTERM), 128 + SIGTERM);
    }
    expect_kept_then_carried(a, b, task, wrote);
  }
}

}  // namespace
}  // namespace qb::sync::testing
