// Three paired devices through a few hundred steps in random order: writes, syncs between any two,
// syncs whose initiator or listener is stopped at a random moment, and replicas damaged in every
// way. Then every pair syncs until they settle, and every device must hold the same rows, and of
// each field the last write made to it (a deleted task gone for good).
//
// Each field has one writer, so that its writes are ordered by the one device that makes them and
// the last one is known: alpha writes task titles, beta descriptions and estimates, gamma the
// texts of criteria; any device adds tasks and deletes them.
//
// QB_TEST_SYNC_RANDOM_SEEDS runs other seeds than the fixed one ("1-200", or "5,9"), and
// QB_TEST_SYNC_RANDOM_STEPS another number of steps. A failure names its seed and the steps.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sync/live_devices.hpp"
#include "testing/stderr_capture.hpp"

namespace qb::sync::testing {
namespace {

namespace asio = boost::asio;

constexpr uint32_t kFixedSeed = 1;
constexpr int kRandomSteps = 300;
constexpr int kStartTasks = 8;

std::vector<uint32_t> random_seeds() {
  const char* given = std::getenv("QB_TEST_SYNC_RANDOM_SEEDS");
  if (!given || !*given) return {kFixedSeed};
  std::vector<uint32_t> out;
  std::string text = given;
  for (size_t at = 0; at < text.size();) {
    size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const size_t dash = part.find('-');
    const uint32_t from = static_cast<uint32_t>(std::stoul(part.substr(0, dash)));
    const uint32_t to = dash == std::string::npos ? from : static_cast<uint32_t>(std::stoul(part.substr(dash + 1)));
    for (uint32_t s = from; s <= to; ++s) out.push_back(s);
    at = comma + 1;
  }
  return out;
}

int random_steps() {
  const char* given = std::getenv("QB_TEST_SYNC_RANDOM_STEPS");
  return given && *given ? std::stoi(given) : kRandomSteps;
}

std::string sql_text(const std::string& text) { return "'" + text + "'"; }

// What the devices must end with: the last value written to each field, and the tasks deleted.
struct LastWrites {
  struct Task {
    std::string title, description, estimate;  // as sqlite3 prints them ("" for NULL)
    std::map<int, std::string> criteria;       // by position
  };
  std::map<std::string, Task> tasks;  // those not deleted
  std::set<std::string> deleted;
};

class RandomRun {
 public:
  RandomRun(Loop& loop, uint32_t seed) : random_(seed), loop_(loop) {}

  asio::awaitable<void> play(int count) {
    pair(a_.dev, b_.dev);
    pair(a_.dev, c_.dev);
    pair(b_.dev, c_.dev);
    const std::string goal = add_goal(a_.dev, "shared", kStartTasks);
    goal_ = goal;
    for (const auto& line : Device::split_lines(a_.dev.sql("SELECT id, title, description, coalesce(estimate_minutes, '') FROM tasks"))) {
      auto cells = cells_of(line);
      expected_.tasks[cells[0]] = LastWrites::Task{cells[1], cells[2], cells[3], {}};
    }
    for (const auto& line : Device::split_lines(a_.dev.sql("SELECT task_id, position, text FROM criteria"))) {
      auto cells = cells_of(line);
      expected_.tasks[cells[0]].criteria[std::stoi(cells[1])] = cells[2];
    }
    co_await settled_sync(a_, b_);
    co_await settled_sync(a_, c_);

    for (int step = 1; step <= count; ++step) {
      step_ = step;
      const uint32_t roll = random_() % 100;
      if (roll < 50) {
        write(device(random_() % 3));
      } else if (roll < 94) {
        LiveDevice& from = device(random_() % 3);
        LiveDevice* to = &device(random_() % 3);
        while (to == &from) to = &device(random_() % 3);
        std::optional<KillPlan> kill;
        if (random_() % 3 == 0) kill = KillPlan{random_() % 2 == 0, 1 + static_cast<int>(random_() % 16)};
        co_await sync(from, *to, kill);
      } else {
        LiveDevice& d = device(random_() % 3);
        const Damage damage = kDamages[random_() % std::size(kDamages)];
        if (!may_damage(d)) continue;
        log(d.dev.name() + "'s replica " + damage_name(damage));
        damage_replica(d.dev.replica_path(), damage, random_);
        healing_[&d].clear();
        healing_[&d].insert(&d);
      }
    }
    // Every pair, until a round of them changes nothing.
    for (int round = 0; round < 3; ++round) {
      co_await settled_sync(a_, b_);
      co_await settled_sync(b_, c_);
      co_await settled_sync(c_, a_);
    }
    check();
    for (LiveDevice* d : {&a_, &b_, &c_}) co_await d->stop();
  }

  const std::string& steps_taken() const { return log_; }

 private:
  LiveDevice& device(uint32_t i) { return i == 0 ? a_ : i == 1 ? b_ : c_; }

  static std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    for (size_t at = 0; at <= line.size();) {
      const size_t bar = std::min(line.find('|', at), line.size());
      cells.push_back(line.substr(at, bar - at));
      at = bar + 1;
    }
    return cells;
  }

  void log(const std::string& what) { log_ += std::to_string(step_) + ": " + what + "\n"; }

  // One write on `d`, as its role allows; recorded when it changed a row of the device's store.
  void write(LiveDevice& d) {
    const std::string mark = d.dev.name() + " " + std::to_string(step_);
    const uint32_t roll = random_() % 100;
    if (roll < 8 && !expected_.tasks.empty()) {
      const std::string task = any_task();
      if (changed(d, "DELETE FROM tasks WHERE id = " + sql_text(task))) {
        expected_.tasks.erase(task);
        expected_.deleted.insert(task);
        log(d.dev.name() + " deletes " + task);
      }
      return;
    }
    if (roll < 20) {
      const std::string task = "task-" + std::to_string(step_);
      const std::string stamp = "2026-01-01T00:00:00Z";
      if (changed(d, "INSERT INTO tasks (id, goal_id, title, status, position, created_at, updated_at) VALUES (" +
                         sql_text(task) + ", " + sql_text(goal_) + ", " + sql_text("added by " + mark) + ", 'todo', " +
                         std::to_string(100 + step_) + ", " + sql_text(stamp) + ", " + sql_text(stamp) + ")")) {
        expected_.tasks[task] = LastWrites::Task{"added by " + mark, "", "", {}};
        log(d.dev.name() + " adds " + task);
      }
      return;
    }
    if (expected_.tasks.empty()) return;
    const std::string task = any_task();
    LastWrites::Task& t = expected_.tasks[task];
    if (&d == &a_) {
      if (changed(d, "UPDATE tasks SET title = " + sql_text("title " + mark) + " WHERE id = " + sql_text(task))) {
        t.title = "title " + mark;
        log(mark + ": title of " + task);
      }
    } else if (&d == &b_) {
      const bool estimate = random_() % 2 == 0;
      const std::string value = estimate ? std::to_string(step_) : "description " + mark;
      if (changed(d, "UPDATE tasks SET " + std::string(estimate ? "estimate_minutes = " + value : "description = " + sql_text(value)) +
                         " WHERE id = " + sql_text(task))) {
        (estimate ? t.estimate : t.description) = value;
        log(mark + ": " + (estimate ? "estimate" : "description") + " of " + task);
      }
    } else if (!t.criteria.empty()) {
      const int position = std::next(t.criteria.begin(), random_() % t.criteria.size())->first;
      if (changed(d, "UPDATE criteria SET text = " + sql_text("criterion " + mark) + " WHERE task_id = " + sql_text(task) +
                         " AND position = " + std::to_string(position))) {
        t.criteria[position] = "criterion " + mark;
        log(mark + ": criterion " + std::to_string(position) + " of " + task);
      }
    }
  }

  // A replica is damaged only while every other device whose replica was damaged has synced with
  // both others since: the history a replica loses is then held by another device's replica too,
  // or by this device's change log.
  bool may_damage(LiveDevice& d) {
    if (!std::filesystem::exists(d.dev.replica_path())) return false;
    for (const auto& [other, met] : healing_)
      if (other != &d && met.size() < 3) return false;
    return true;
  }

  std::string any_task() { return std::next(expected_.tasks.begin(), random_() % expected_.tasks.size())->first; }

  static bool changed(LiveDevice& d, const std::string& sql) {
    return d.dev.sql("PRAGMA foreign_keys = ON; " + sql + "; SELECT changes();") == "1\n";
  }

  asio::awaitable<void> sync(LiveDevice& from, LiveDevice& to, std::optional<KillPlan> kill) {
    qb::testing::StderrCapture quiet;  // the notices of replicas made again
    auto [error, killed] = co_await live_sync(from, to, kill);
    quiet.take();
    std::string what = from.dev.name() + " syncs with " + to.dev.name();
    if (kill) what += ", the " + std::string(kill->initiator ? "initiator" : "listener") + " stopped at its moment " +
                      std::to_string(kill->at) + (killed ? "" : " (it had fewer)");
    log(what + (error.empty() ? "" : ": " + error));
    if (!killed) {
      EXPECT_EQ(error, "") << "step " << step_ << ": " << what;
    }
    if (error.empty()) {
      for (auto [side, other] : {std::pair{&from, &to}, std::pair{&to, &from}})
        if (auto h = healing_.find(side); h != healing_.end()) h->second.insert(other);
    }
  }

  asio::awaitable<void> settled_sync(LiveDevice& from, LiveDevice& to) {
    ++step_;
    co_await sync(from, to, std::nullopt);
  }

  void check() {
    std::string want_tasks, want_criteria;
    for (const auto& [id, t] : expected_.tasks) {
      want_tasks += id + "|" + t.title + "|" + t.description + "|" + t.estimate + "\n";
      for (const auto& [position, text] : t.criteria) want_criteria += id + "|" + std::to_string(position) + "|" + text + "\n";
    }
    for (LiveDevice* d : {&a_, &b_, &c_}) {
      EXPECT_EQ(d->dev.sql("SELECT id, title, description, coalesce(estimate_minutes, '') FROM tasks ORDER BY id"),
                want_tasks)
          << d->dev.name();
      EXPECT_EQ(d->dev.sql("SELECT task_id, position, text FROM criteria ORDER BY task_id, position"), want_criteria)
          << d->dev.name();
      EXPECT_EQ(d->dev.tables(), a_.dev.tables()) << d->dev.name() << " and alpha";
      // Each knows all three by name.
      std::string devices;
      for (const auto& entry : core::replica::list_devices(crdt::open_replica(d->dev.replica_path())))
        devices += entry.id + " " + entry.name + (entry.revoked_at ? " revoked" : "") + "\n";
      std::map<std::string, std::string> names;
      for (LiveDevice* e : {&a_, &b_, &c_}) names[e->dev.id()] = e->dev.name();
      std::string want;
      for (const auto& [id, name] : names) want += id + " " + name + "\n";
      EXPECT_EQ(devices, want) << d->dev.name();
      for (const auto& entry : std::filesystem::directory_iterator(d->dev.home() / "sync"))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }

  std::mt19937 random_;
  Loop& loop_;
  LiveDevice a_{loop_, "alpha"}, b_{loop_, "beta"}, c_{loop_, "gamma"};
  std::map<LiveDevice*, std::set<LiveDevice*>> healing_;  // damaged devices: itself, and whom it synced with since
  std::string goal_;
  LastWrites expected_;
  int step_ = 0;
  std::string log_;
};

TEST(SyncRandom, ThreeDevicesEndEqualWithEveryLastWriteThroughKillsAndDamage) {
  for (uint32_t seed : random_seeds()) {
    Loop loop;
    RandomRun run(loop, seed);
    loop.run([&]() -> asio::awaitable<void> { co_await run.play(random_steps()); }, std::chrono::seconds(600));
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << ", after these steps:\n" << run.steps_taken();
      return;
    }
  }
}

}  // namespace
}  // namespace qb::sync::testing
