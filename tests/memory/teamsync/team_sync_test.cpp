// Team sync end to end through the fake worker service: members with their own memory homes and
// tokens, batches queued and pushed, pulls, snapshots and bootstraps, and what survives a worker
// that dies mid-run.
#include <gtest/gtest.h>

#include <sstream>

#include "memory/episode.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/node_fake.hpp"
#include "memory/summary/worker.hpp"
#include "memory/teamsync/objects.hpp"
#include "memory/teamsync/snapshots.hpp"
#include "memory/teamsync/team_sync.hpp"
#include "platform/time.hpp"

namespace qb::memory::test {
namespace {

using namespace qb::memory::teamsync;
using nlohmann::json;

struct SyncMember {
  std::string user;
  std::filesystem::path home;
  settings::MemoryConfig config;
  std::unique_ptr<ledger::Ledger> ledger;

  Episode learn(const std::string& text) {
    Episode e = new_episode(user, Space::team, Kind::worked, std::string("proj"), text);
    learnlog::insert_episode(*ledger, e, false, std::nullopt);
    return e;
  }
  std::string sync(bool snapshot) { return sync_report(team_sync_status(config, *ledger, snapshot)); }
};

class TeamSyncFixture : public ::testing::Test {
 protected:
  void start_worker() {
    json config = {{"members",
                    {{"tok-a", {{"user", "ann"}, {"team", "t1"}}},
                     {"tok-b", {{"user", "bob"}, {"team", "t1"}}},
                     {"tok-c", {{"user", "cy"}, {"team", "t1"}}}}},
                   {"log", (dir_ / "log.jsonl").string()}};
    qb::testing::write_file(dir_ / "worker.json", config.dump());
    worker_ = std::make_unique<NodeFake>("fake_worker.mjs", std::vector<std::string>{(dir_ / "worker.json").string()});
  }
  SyncMember member(const std::string& user, const std::string& token, bool team = true) {
    auto home = dir_ / user;
    settings::SettingsMap map = {{"QB_USER_ID", user}, {"QB_MEMORY_TOKEN", token}};
    if (team) {
      map["QB_TEAM_ID"] = "t1";
      map["QB_MEMORY_WORKER_URL"] = worker_->url();
    }
    auto config = settings::config_from_env(home, home / ".env", map);
    return SyncMember{user, home, config, std::make_unique<ledger::Ledger>(ledger::open_ledger(home / "ledger.db"))};
  }
  std::vector<json> storage_gets() {
    std::vector<json> out;
    std::istringstream in(qb::testing::read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      if (entry["method"] == "GET" && entry["path"].get<std::string>().starts_with("/s3/")) out.push_back(entry);
    }
    return out;
  }

  qb::testing::TempDir dir_;
  std::unique_ptr<NodeFake> worker_;
};

TEST(TeamSyncReportText, Parts) {
  TeamSyncReport empty;
  EXPECT_EQ(sync_report(empty), "listed 0 objects, downloaded 0, 0 new episodes (0 already known)");
  TeamSyncReport full{5, 2, 7, 1, "team/t/snapshots/a/s.jsonl", {"k1", "k2"}, 3, "team/t/snapshots/b/n.jsonl",
                      {"pull: x", "push: y"}};
  EXPECT_EQ(sync_report(full),
            "listed 5 objects, downloaded 2, 7 new episodes (1 already known); bootstrapped from "
            "team/t/snapshots/a/s.jsonl; pushed k1, k2; 3 batch(es) queued for the next attempt; snapshot "
            "team/t/snapshots/b/n.jsonl; offline: pull: x; offline: push: y");
  EXPECT_EQ(batch_file_name("abc"), rfc3339_z(now()).substr(0, 10) + "-abc.jsonl");
}

TEST_F(TeamSyncFixture, TwoMembersAndAFreshThird) {
  start_worker();
  auto a = member("ann", "tok-a");
  auto b = member("bob", "tok-b");
  a.learn("Build with -j4 on this box");
  // A's phase end: the learning leaves in a batch; no pull in that run, and a first snapshot.
  std::string a_end = a.sync(true);
  auto a_batch = ledger::seen_episode_keys(*a.ledger);
  ASSERT_EQ(a_batch.size(), 1u);
  auto snapshot_key = ledger::meta_get(*a.ledger, "own_snapshot_at");
  ASSERT_TRUE(snapshot_key);
  EXPECT_TRUE(a_end.starts_with("listed 0 objects, downloaded 0, 0 new episodes (0 already known); pushed " +
                                a_batch[0] + "; snapshot team/t1/snapshots/ann/"))
      << a_end;

  // B's phase start imports it (B's ledger has seen nothing, so it starts from A's snapshot).
  std::string b_start = b.sync(false);
  EXPECT_TRUE(b_start.starts_with("listed 2 objects, downloaded 1, 1 new episodes (0 already known); "
                                  "bootstrapped from team/t1/snapshots/ann/"))
      << b_start;
  EXPECT_EQ(ledger::count_episodes(*b.ledger, Space::team), 1);
  EXPECT_EQ(b.sync(false), "listed 2 objects, downloaded 0, 0 new episodes (0 already known)");

  // Later batches by A reach B one by one; A never fetches its own objects.
  a.learn("The cache lives in ~/.cache/qb");
  a.sync(false);
  EXPECT_EQ(b.sync(false), "listed 3 objects, downloaded 1, 1 new episodes (0 already known)");
  for (const auto& get : storage_gets()) EXPECT_FALSE(get["headers"].contains("authorization"));

  // A fresh C bootstraps from the snapshot, then fetches only the batch written after it.
  auto c = member("cy", "tok-c");
  EXPECT_TRUE(c.sync(false).starts_with("listed 3 objects, downloaded 2, 2 new episodes (0 already known); "
                                        "bootstrapped from team/t1/snapshots/ann/"));
  EXPECT_EQ(ledger::count_episodes(*c.ledger, Space::team), 2);
  size_t a_own_gets = 0;
  for (const auto& get : storage_gets())
    if (get["path"].get<std::string>().find("/ann/") != std::string::npos) ++a_own_gets;
  // B: the snapshot and the second batch; C: the snapshot and the second batch; never the first batch.
  EXPECT_EQ(a_own_gets, 4u);
}

TEST_F(TeamSyncFixture, TheMemoryWorkerRunsTheSync) {
  start_worker();
  auto a = member("ann", "tok-a");
  auto b = member("bob", "tok-b");
  a.learn("Worker runs carry team learnings");
  a.ledger.reset();  // the worker opens its own connection
  b.ledger.reset();
  const std::string a_end = summary::run_worker(a.config, hooks::WorkerPhase::end);
  EXPECT_TRUE(a_end.starts_with("worker End: sync: listed 0 objects, downloaded 0, 0 new episodes (0 already known); "
                                "pushed team/t1/episodes/ann/"))
      << a_end;
  EXPECT_NE(a_end.find("; snapshot team/t1/snapshots/ann/"), std::string::npos) << a_end;
  const std::string b_start = summary::run_worker(b.config, hooks::WorkerPhase::start);
  EXPECT_TRUE(b_start.starts_with("worker Start: sync: listed 2 objects, downloaded 1, 1 new episodes (0 already "
                                  "known); bootstrapped from team/t1/snapshots/ann/"))
      << b_start;
  // The sync part is whole: the next part, if any, starts after " | ".
  const std::string again = summary::run_worker(b.config, hooks::WorkerPhase::start);
  const std::string sync = "worker Start: sync: listed 2 objects, downloaded 0, 0 new episodes (0 already known)";
  EXPECT_TRUE(again == sync || again.starts_with(sync + " | ")) << again;
}

TEST_F(TeamSyncFixture, UnconfiguredQueuesUnsyncedThenPushes) {
  start_worker();
  auto lone = member("ann", "tok-a", false);
  lone.learn("Queued before the team was set up");
  EXPECT_EQ(lone.sync(false),
            "listed 0 objects, downloaded 0, 0 new episodes (0 already known); 1 batch(es) queued for the next "
            "attempt; offline: team sync not configured (QB_TEAM_ID, QB_MEMORY_WORKER_URL, QB_MEMORY_TOKEN)");
  auto batches = ledger::unpushed_batches(*lone.ledger);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].second.starts_with("unsynced/"));
  const std::string file(key_file_name(batches[0].second));

  auto configured = member("ann", "tok-a");
  configured.ledger = std::move(lone.ledger);
  EXPECT_EQ(configured.sync(false), "listed 0 objects, downloaded 0, 0 new episodes (0 already known); pushed "
                                    "team/t1/episodes/ann/" + file);
}

TEST_F(TeamSyncFixture, WorkerDiesMidRunAndLostOutboxIsRebuilt) {
  start_worker();
  auto a = member("ann", "tok-a");
  a.learn("first");
  a.sync(false);
  a.learn("second");
  worker_->stop();
  std::string offline = a.sync(false);
  EXPECT_NE(offline.find("; 1 batch(es) queued for the next attempt; offline: pull: worker /v1/list failed twice: "
                         "worker unreachable"),
            std::string::npos)
      << offline;
  EXPECT_NE(offline.find("offline: push: batch "), std::string::npos) << offline;
  auto batches = ledger::unpushed_batches(*a.ledger);
  ASSERT_EQ(batches.size(), 1u);
  const std::string file(key_file_name(batches[0].second));
  // The outbox file is lost; the batch is rebuilt from the ledger under the same name.
  std::filesystem::remove(a.home / "outbox" / file);

  start_worker();
  a.config.worker_url = worker_->url();
  auto b = member("bob", "tok-b");
  EXPECT_EQ(a.sync(false),
            "listed 0 objects, downloaded 0, 0 new episodes (0 already known); pushed team/t1/episodes/ann/" + file);
  b.sync(false);
  EXPECT_EQ(ledger::count_episodes(*b.ledger, Space::team), 1);
  auto pulled = ledger::query_episodes(*b.ledger, ledger::EpisodeWhere::in_space, {sqlite::Value("team")});
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0].text, "second");
}

TEST_F(TeamSyncFixture, TeamLearningWithASecretStaysHome) {
  start_worker();
  auto a = member("ann", "tok-a");
  auto secret = a.learn("Deploy with token ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  a.learn("Deploys go through the staging box first");
  a.sync(true);
  auto kept = ledger::episode_by_uuid(*a.ledger, secret.uuid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(ledger::query_episodes(*a.ledger, ledger::EpisodeWhere::unbatched_local_team).size(), 1u);
  EXPECT_EQ(ledger::meta_get(*a.ledger, "shares_refused"), "2");  // the batch and the snapshot
  EXPECT_NE(qb::testing::read_file(a.home / "memory.log").find("not shared: team learning " + secret.uuid),
            std::string::npos);

  auto b = member("bob", "tok-b");
  b.sync(false);
  auto got = ledger::query_episodes(*b.ledger, ledger::EpisodeWhere::in_space, {sqlite::Value("team")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "Deploys go through the staging box first");
}

TEST_F(TeamSyncFixture, SnapshotHeaderMustMatchTeamAndAuthor) {
  start_worker();
  auto a = member("ann", "tok-a");
  auto b = member("bob", "tok-b");
  auto client_a = worker_settings(a.config);
  Episode e = new_episode("ann", Space::team, Kind::note, std::string("p"), "Hidden batches");
  const std::string line = episode_json(e) + "\n";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{}", "bad snapshot header: missing field `snapshot` at line 1 column 2"},
      {R"({"snapshot":{"version":1,"team":"t2","author":"ann","created_at":"x","covers":[]}})",
       "bad snapshot header: the header names team `t2` and author `ann`"},
      {R"({"snapshot":{"version":1,"team":"t1","author":"bob","created_at":"x","covers":[]}})",
       "bad snapshot header: the header names team `t1` and author `bob`"},
  };
  for (const auto& [header, message] : bad) {
    std::string key = worker_put_object(client_a, "snapshots", "2026-01-01-" + std::to_string(&header - &bad[0].first) +
                                                                   ".jsonl",
                                        header + "\n" + line);
    TeamSyncReport report;
    EXPECT_EQ(qb::testing::error_chain_of([&] { bootstrap_from_snapshot(b.config, *b.ledger, worker_settings(b.config), key, report); }),
              message);
    EXPECT_FALSE(ledger::any_seen(*b.ledger));
    EXPECT_EQ(ledger::count_episodes(*b.ledger, std::nullopt), 0);
  }
  // A good header marks only this team's episode keys among its covers.
  std::string header = json({{"snapshot",
                              {{"version", 1},
                               {"team", "t1"},
                               {"author", "ann"},
                               {"created_at", "2026-01-01T00:00:00Z"},
                               {"covers", {"team/t1/episodes/ann/a.jsonl", "team/t2/episodes/x/b.jsonl",
                                           "team/t1/snapshots/ann/c.jsonl"}}}}})
                           .dump();
  std::string key = worker_put_object(client_a, "snapshots", "2026-01-02-good.jsonl", header);
  TeamSyncReport report;
  bootstrap_from_snapshot(b.config, *b.ledger, worker_settings(b.config), key, report);
  EXPECT_EQ(ledger::seen_episode_keys(*b.ledger), std::vector<std::string>{"team/t1/episodes/ann/a.jsonl"});
  EXPECT_TRUE(ledger::seen_object(*b.ledger, key));
  EXPECT_EQ(report.downloaded, 1u);
  EXPECT_EQ(report.bootstrapped_from, key);
}

TEST(SnapshotDue, Times) {
  const int64_t now_s = unix_seconds(now());
  auto at = [&](int64_t seconds_ago) { return std::optional<std::string>(rfc3339_z(from_unix_seconds(now_s - seconds_ago))); };
  const int64_t day = 86400;
  EXPECT_TRUE(snapshot_due(std::nullopt, std::nullopt, 7, now_s));
  EXPECT_TRUE(snapshot_due(std::nullopt, at(7 * day), 7, now_s));
  EXPECT_FALSE(snapshot_due(std::nullopt, at(7 * day - 3600), 7, now_s));
  EXPECT_TRUE(snapshot_due(std::string("yesterday"), std::string("2026-13-45"), 7, now_s));
  EXPECT_FALSE(snapshot_due(at(-3600), at(30 * day), 7, now_s));  // a clock ahead holds it back
  EXPECT_FALSE(snapshot_due(at(1 * day), at(30 * day), 7, now_s));  // the newest of anyone counts
  EXPECT_FALSE(snapshot_due(std::nullopt, at(30 * day), INT64_MAX, now_s));
}

}  // namespace
}  // namespace qb::memory::test
