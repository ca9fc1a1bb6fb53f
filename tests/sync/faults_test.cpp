// Both faults at every moment they can happen: a sync whose initiator or listener is stopped as a
// kill stops it, between any two of its steps; and a replica made again (cut short, emptied, bytes
// flipped, replaced, missing) on either side while the other holds writes that it has not sent.
// Each is followed by two syncs, after which no write made since the last good sync is lost on
// either device, and the two hold the same rows.
#include <gtest/gtest.h>

#include "sync/live_devices.hpp"
#include "testing/stderr_capture.hpp"

namespace qb::sync::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr int kTasks = 10;

std::string task_id(const Device& d, int i) {
  std::string id = d.sql("SELECT id FROM tasks WHERE title = 'shared step " + std::to_string(i) + "'");
  if (!id.empty()) id.pop_back();
  return id;
}

// Two paired devices that share a goal of kTasks tasks, their ids in `tasks`.
struct Pair {
  Loop& loop;
  LiveDevice a{loop, "alpha"}, b{loop, "beta"};
  std::vector<std::string> tasks;

  explicit Pair(Loop& l) : loop(l) {
    pair(a.dev, b.dev);
    add_goal(a.dev, "shared", kTasks);
    for (int i = 0; i < kTasks; ++i) tasks.push_back(task_id(a.dev, i));
  }
  std::string set(const std::string& column, const std::string& value, int task) const {
    return "UPDATE tasks SET " + column + " = '" + value + "' WHERE id = '" + tasks[task] + "'";
  }
};

// The writes of both sides that no sync has carried yet, and what both hold once all arrived: each
// side edits its own column of tasks 0 to 5 (alpha the titles, beta the descriptions), alpha deletes
// task 6 and beta cancels task 7. `round` tells the writes apart.
void write_both(const Pair& p, const std::string& round) {
  std::string on_a, on_b;
  for (int i = 0; i < 6; ++i) {
    on_a += p.set("title", "alpha " + round + " " + std::to_string(i), i) + ";";
    on_b += p.set("description", "beta " + round + " " + std::to_string(i), i) + ";";
  }
  p.a.write(on_a + "DELETE FROM tasks WHERE id = '" + p.tasks[6] + "';");
  p.b.write(on_b + p.set("status", "cancelled", 7) + ";");
}

void expect_written(const Pair& p, const std::string& round, const std::string& when) {
  for (const Device* d : {&p.a.dev, &p.b.dev}) {
    std::string expected;
    for (int i = 0; i < 6; ++i)
      expected += "alpha " + round + " " + std::to_string(i) + "|beta " + round + " " + std::to_string(i) + "\n";
    std::string ids;
    for (int i = 0; i < 6; ++i) ids += (i ? ", '" : "'") + p.tasks[i] + "'";
    EXPECT_EQ(d->sql("SELECT title, description FROM tasks WHERE id IN (" + ids + ") ORDER BY position"), expected)
        << d->name() << " " << when;
    EXPECT_EQ(d->sql("SELECT count(*) FROM tasks WHERE id = '" + p.tasks[6] + "'"), "0\n") << d->name() << " " << when;
    EXPECT_EQ(d->sql("SELECT status FROM tasks WHERE id = '" + p.tasks[7] + "'"), "cancelled\n") << d->name() << " " << when;
  }
  EXPECT_EQ(p.a.dev.tables(), p.b.dev.tables()) << when;
}

// No temporary file of the replica is left in a sync folder.
void expect_no_temporaries(const Device& d, const std::string& when) {
  for (const auto& entry : std::filesystem::directory_iterator(d.home() / "sync"))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path() << " " << when;
}

TEST(SyncFaults, AKillOfEitherSideAtAnyMomentLosesNoWrite) {
  // Each side is stopped at its first moment of the sync, then at its second, and so on until a
  // sync ends before the moment comes. How many moments a sync has is the run's own: the peers'
  // filters of the changes they hold can match a change by chance, which costs a round more.
  constexpr int kMostMoments = 100;
  for (bool initiator : {true, false}) {
    const std::string side = initiator ? "initiator" : "listener";
    int moments = 0;
    for (int at = 1; at <= kMostMoments; ++at) {
      const std::string when = side + " stopped at its moment " + std::to_string(at);
      SCOPED_TRACE(when);
      bool killed = false;
      Loop loop;
      loop.run([&]() -> asio::awaitable<void> {
        Pair p(loop);
        co_await live_sync(p.a, p.b);
        write_both(p, "before");
        killed = (co_await live_sync(p.a, p.b, KillPlan{initiator, at})).second;
        // Both write again over their own writes of before: the later ones must stand.
        write_both(p, "after");
        for (int i = 0; i < 2; ++i) {
          auto [again, stopped] = co_await live_sync(i ? p.b : p.a, i ? p.a : p.b);
          EXPECT_EQ(again, "") << "sync " << i + 1 << " after the stop";
        }
        expect_written(p, "after", when);
        expect_no_temporaries(p.a.dev, when);
        expect_no_temporaries(p.b.dev, when);
        co_await p.a.stop();
        co_await p.b.stop();
      });
      if (!killed) break;  // this run's sync ended before the moment
      moments = at;
    }
    EXPECT_GE(moments, 6) << side;
    EXPECT_LT(moments, kMostMoments) << side << ": the sync never ended";
  }
}

TEST(SyncFaults, AListenerKeepsTheWritesItSentUntilTheInitiatorClosesDone) {
  // The initiator fails after the listener has saved and imported (after its own save, after its
  // import): it closes with "sync failed", and the listener keeps its change log for the next sync
  // to settle. A sync that goes through closes with "done", and the listener's log is emptied.
  struct Case {
    const char* when;
    std::optional<SyncStep> fails_at;
  };
  const Case cases[] = {
      {"failing after its save", SyncStep::saved},
      {"failing after its import", SyncStep::imported},
      {"going through", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
      Pair p(loop);
      co_await live_sync(p.a, p.b);
      write_both(p, "sent");
      EXPECT_NE(p.b.dev.sql("SELECT count(*) FROM replica_pending"), "0\n");
      bool closed_done = false;
      p.b.inner().step_hook = [&](SyncStep step, int, bool) { closed_done |= step == SyncStep::closed; };
      p.a.inner().step_hook = [&](SyncStep step, int, bool) {
        if (step == c.fails_at) throw std::runtime_error("stopped here");
      };
      std::string error;
      try {
        co_await sync_with_timeout(p.a.endpoint(), p.b.dev.id());
      } catch (const std::exception& e) {
        error = chain_text(e);
      }
      co_await p.a.idle();
      co_await p.b.idle();
      p.a.inner().step_hook = nullptr;
      p.b.inner().step_hook = nullptr;
      const std::string left = p.b.dev.sql("SELECT count(*) FROM replica_pending");
      EXPECT_EQ(error, c.fails_at ? "stopped here" : "");
      EXPECT_EQ(closed_done, !c.fails_at);
      EXPECT_EQ(left == "0\n", !c.fails_at) << left;
      auto [again, stopped] = co_await live_sync(p.a, p.b);
      EXPECT_EQ(again, "");
      expect_written(p, "sent", c.when);
      EXPECT_EQ(p.b.dev.sql("SELECT count(*) FROM replica_pending"), "0\n");
      co_await p.a.stop();
      co_await p.b.stop();
    });
  }
}

TEST(SyncFaults, AReplicaMadeAgainOnEitherSideTakesThePeersWritesAndSendsItsOwn) {
  for (Damage damage : kDamages) {
    for (bool alpha_damaged : {true, false}) {
      const std::string when =
          std::string(damage_name(damage)) + (alpha_damaged ? " on alpha (the initiator)" : " on beta (the listener)");
      SCOPED_TRACE(when);
      Loop loop;
      std::mt19937 random(7);
      std::string said;
      std::filesystem::path damaged_path;
      loop.run([&]() -> asio::awaitable<void> {
        Pair p(loop);
        co_await live_sync(p.a, p.b);
        co_await live_sync(p.b, p.a);
        write_both(p, "unsynced");
        damaged_path = (alpha_damaged ? p.a : p.b).dev.replica_path();
        damage_replica(damaged_path, damage, random);
        {
          qb::testing::StderrCapture err;
          for (int i = 0; i < 2; ++i) {
            auto [error, stopped] = co_await live_sync(p.a, p.b);
            EXPECT_EQ(error, "") << "sync " << i + 1;
          }
          said = err.take();
        }
        expect_written(p, "unsynced", when);
        // Both devices still know each other.
        for (LiveDevice* d : {&p.a, &p.b})
          EXPECT_EQ(core::replica::list_devices(crdt::open_replica(d->dev.replica_path())).size(), 2u) << d->dev.name();
        co_await p.a.stop();
        co_await p.b.stop();
      });
      // Said once, in full.
      const std::string again = ", the task store and the paired devices\n";
      if (damage == Damage::missing) {
        EXPECT_EQ(said, damaged_path.string() + " is missing; made the replica again from what still reads" + again);
      } else {
        EXPECT_EQ(said.find("loading " + damaged_path.string()), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_TRUE(said.ends_with(" and made the replica again from what still reads" + again)) << said;
      }
    }
  }
}

// Three paired devices that share a goal of kTasks tasks, each holding it.
struct Trio {
  Loop& loop;
  LiveDevice a{loop, "alpha"}, b{loop, "beta"}, c{loop, "gamma"};
  std::vector<std::string> tasks;

  explicit Trio(Loop& l) : loop(l) {
    pair(a.dev, b.dev);
    pair(a.dev, c.dev);
    pair(b.dev, c.dev);
    add_goal(a.dev, "shared", kTasks);
    for (int i = 0; i < kTasks; ++i) tasks.push_back(task_id(a.dev, i));
  }
  std::string titles(const std::string& text) const {
    std::string sql;
    for (size_t i = 0; i < tasks.size(); ++i)
      sql += "UPDATE tasks SET title = '" + text + " " + std::to_string(i) + "' WHERE id = '" + tasks[i] + "';";
    return sql;
  }
  // The titles of the tasks left, in order.
  static std::string titles_of(const Device& d) { return d.sql("SELECT title FROM tasks ORDER BY position"); }
};

std::string titles_then(const std::string& text, int count, int gone = -1) {
  std::string out;
  for (int i = 0; i < count; ++i)
    if (i != gone) out += text + " " + std::to_string(i) + "\n";
  return out;
}

TEST(SyncFaults, AReplicaMadeAgainKeepsWhatItHadSeenOverAPeerThatHasNotSeenIt) {
  // Alpha's newer titles and its deletion reached beta only; gamma holds the titles before. Then
  // alpha's replica is made again, or both alpha's and beta's: each keeps what it had seen over
  // gamma's older values, and brings gamma up to it.
  for (Damage damage : kDamages) {
    for (bool beta_too : {false, true}) {
      const std::string when = std::string(damage_name(damage)) + (beta_too ? " on alpha and beta" : " on alpha");
      SCOPED_TRACE(when);
      Loop loop;
      std::mt19937 random(11);
      loop.run([&]() -> asio::awaitable<void> {
        Trio t(loop);
        co_await live_sync(t.a, t.b);
        co_await live_sync(t.a, t.c);
        t.a.write(t.titles("older"));
        co_await live_sync(t.a, t.c);
        t.a.write(t.titles("newer") + "DELETE FROM tasks WHERE id = '" + t.tasks[6] + "';");
        co_await live_sync(t.a, t.b);
        {
          qb::testing::StderrCapture quiet;
          damage_replica(t.a.dev.replica_path(), damage, random);
          if (beta_too) damage_replica(t.b.dev.replica_path(), damage, random);
          auto [error, stopped] = co_await live_sync(t.a, t.c);
          EXPECT_EQ(error, "");
          for (const Device* d : {&t.a.dev, &t.c.dev}) EXPECT_EQ(Trio::titles_of(*d), titles_then("newer", kTasks, 6)) << d->name();
          for (LiveDevice* d : {&t.b, &t.a}) {
            auto [again, halted] = co_await live_sync(*d, t.c);
            EXPECT_EQ(again, "") << d->dev.name();
          }
        }
        for (const Device* d : {&t.a.dev, &t.b.dev, &t.c.dev}) {
          EXPECT_EQ(Trio::titles_of(*d), titles_then("newer", kTasks, 6)) << d->name();
          EXPECT_EQ(d->tables(), t.a.dev.tables()) << d->name();
        }
        co_await t.a.stop();
        co_await t.b.stop();
        co_await t.c.stop();
      });
    }
  }
}

TEST(SyncFaults, AWriteMadeAfterAReplicaIsMadeAgainWinsOverEveryWriteBeforeIt) {
  // Alpha and beta trade many rounds of titles while gamma stays behind, so that their history
  // counts far beyond gamma's. Alpha's replica goes, alpha writes once more and meets gamma first:
  // its write came after all of theirs, and stands on every device.
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    Trio t(loop);
    co_await live_sync(t.a, t.b);
    co_await live_sync(t.a, t.c);
    for (int round = 0; round < 12; ++round) {
      t.a.write(t.titles("round " + std::to_string(round)));
      co_await live_sync(t.a, t.b);
    }
    std::filesystem::remove(t.a.dev.replica_path());
    t.a.write("UPDATE tasks SET title = 'after the loss' WHERE id = '" + t.tasks[0] + "'");
    {
      qb::testing::StderrCapture quiet;
      for (auto [from, to] : {std::pair{&t.a, &t.c}, std::pair{&t.b, &t.c}, std::pair{&t.a, &t.b}}) {
        auto [error, stopped] = co_await live_sync(*from, *to);
        EXPECT_EQ(error, "") << from->dev.name() << " with " << to->dev.name();
      }
    }
    const std::string expected = "after the loss\n" + titles_then("round 11", kTasks).substr(std::string("round 11 0\n").size());
    for (const Device* d : {&t.a.dev, &t.b.dev, &t.c.dev}) EXPECT_EQ(Trio::titles_of(*d), expected) << d->name();
    co_await t.a.stop();
    co_await t.b.stop();
    co_await t.c.stop();
  });
}

}  // namespace
}  // namespace qb::sync::testing
