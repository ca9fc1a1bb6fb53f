// A team pull into a fresh ledger: one snapshot of 10,000 team learnings plus 100 later batches,
// from the fake worker service on loopback (tests/fakes/fake_worker.mjs), run as the sync step
// of a session start (team_sync_status without the snapshot flag) in a fresh memory home.
// The floor, timed alternately in the same loop: curl fetching the same objects through the same
// signed URLs (one process, connections kept), plus the sqlite3 shell inserting the same episode
// rows into a fresh ledger in one transaction.
//
// Also: graph_add_episodes of 1,000 pending learnings against the fake graph server
// (tests/fakes/fake_graphiti.mjs), reported as learnings per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "memory/graph/sync.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/node_fake.hpp"
#include "memory/teamsync/team_sync.hpp"
#include "platform/net/http_client.hpp"
#include "support/processes.hpp"
#include "support/samples.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::memory;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

settings::MemoryConfig member_config(const std::filesystem::path& home, const std::string& user,
                                     const std::string& token, const std::string& url) {
  settings::SettingsMap map = {{"QB_USER_ID", user}, {"QB_TEAM_ID", "t1"}, {"QB_MEMORY_TOKEN", token},
                               {"QB_MEMORY_WORKER_URL", url}, {"QB_MEMORY_NET_TIMEOUT_SECS", "30"}};
  return settings::config_from_env(home, home / ".env", map);
}

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void BM_TeamPullFreshLedger(benchmark::State& state) {
  qb::testing::TempDir dir;
  json config = {{"members", {{"tok-a", {{"user", "ann"}, {"team", "t1"}}}, {"tok-c", {{"user", "cy"}, {"team", "t1"}}}}}};
  qb::testing::write_file(dir / "worker.json", config.dump());
  test::NodeFake worker("fake_worker.mjs", {(dir / "worker.json").string()});

  // The author: 10,000 learnings in one batch and a snapshot of them, then 100 batches of one.
  auto a = member_config(dir / "a", "ann", "tok-a", worker.url());
  auto a_ledger = ledger::open_ledger(dir / "a" / "ledger.db");
  std::vector<Episode> all;
  for (int i = 0; i < 10000; ++i) {
    all.push_back(new_episode("ann", Space::team, Kind::worked, std::string("proj"),
                              "Learning number " + std::to_string(i) + " about the build and its caches"));
    learnlog::insert_episode(a_ledger, all.back(), false, std::nullopt);
  }
  teamsync::team_sync_status(a, a_ledger, true);
  for (int i = 0; i < 100; ++i) {
    all.push_back(new_episode("ann", Space::team, Kind::note, std::string("proj"), "Later learning " + std::to_string(i)));
    learnlog::insert_episode(a_ledger, all.back(), false, std::nullopt);
    teamsync::team_sync_status(a, a_ledger, true);
  }

  // The floor's inputs: signed URLs of the objects a fresh member fetches, and the rows.
  auto c_probe = member_config(dir / "probe", "cy", "tok-c", worker.url());
  auto client = teamsync::worker_settings(c_probe);
  std::vector<std::string> keys;
  for (const auto& object : teamsync::worker_list(client, std::nullopt))
    if (object.key.find("/snapshots/") != std::string::npos || object.key.find("/episodes/") != std::string::npos)
      keys.push_back(object.key);
  // The fresh member reads the newest snapshot and the batches after it: all but the first batch.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> fetched;
  std::string newest_snapshot;
  for (const auto& k : keys)
    if (k.find("/snapshots/") != std::string::npos) newest_snapshot = k;  // any one holds everything up to it
  fetched.push_back(newest_snapshot);
  json urls = teamsync::worker_post(client, "/v1/get", json{{"keys", std::vector<std::string>{newest_snapshot}}})["urls"];
  {
    std::ofstream curl_config(dir / "curl.cfg");
    curl_config << "url = \"" << urls[newest_snapshot].get<std::string>() << "\"\noutput = \"/dev/null\"\n";
    std::vector<std::string> batch_keys;
    for (const auto& k : keys)
      if (k.find("/episodes/") != std::string::npos) batch_keys.push_back(k);
    // 100 later batches (the first, covered by the snapshot, is not fetched).
    batch_keys.erase(batch_keys.begin());
    for (size_t at = 0; at < batch_keys.size(); at += 50) {
      std::vector<std::string> chunk(batch_keys.begin() + at, batch_keys.begin() + std::min(batch_keys.size(), at + 50));
      json got = teamsync::worker_post(client, "/v1/get", json{{"keys", chunk}})["urls"];
      for (const auto& k : chunk) curl_config << "url = \"" << got[k].get<std::string>() << "\"\noutput = \"/dev/null\"\n";
    }
  }
  {
    std::ofstream sql(dir / "insert.sql");
    sql << "BEGIN;\n";
    for (const auto& e : all)
      sql << "INSERT OR IGNORE INTO episodes (uuid, space, author, created_at, project, json, origin) VALUES ("
          << sql_text(e.uuid) << ",'team','ann'," << sql_text(e.created_at) << ",'proj'," << sql_text(episode_json(e))
          << ",'pulled');\n";
    sql << "COMMIT;\n";
  }

  qb::bench::Samples samples;
  int run = 0;
  for (auto _ : state) {
    const bool ours_first = run % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool ours = (side == 0) == ours_first;
      const auto home = dir / ("run" + std::to_string(run) + (ours ? "-ours" : "-floor"));
      if (ours) {
        auto c = member_config(home, "cy", "tok-c", worker.url());
        auto t0 = Clock::now();
        auto c_ledger = ledger::open_ledger(home / "ledger.db");
        auto report = teamsync::team_sync_status(c, c_ledger, false);
        samples.add("ours", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (report.new_episodes != 10100) state.SkipWithError(("unexpected pull: " + teamsync::sync_report(report)).c_str());
      } else {
        std::filesystem::create_directories(home);
        { ledger::open_ledger(home / "ledger.db"); }  // the schema, outside the timing
        auto t0 = Clock::now();
        int rc1 = qb::bench::run_quiet({"curl", "-s", "-f", "-K", (dir / "curl.cfg").string()});
        int rc2 = qb::bench::run_quiet({"sqlite3", (home / "ledger.db").string()}, {}, "/dev/null",
                                       (dir / "insert.sql").string());
        samples.add("floor", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (rc1 != 0 || rc2 != 0) state.SkipWithError("curl or sqlite3 failed");
      }
    }
    ++run;
  }
  for (auto& [name, values] : samples.ms) {
    state.counters[name + "_median_ms"] = qb::bench::Samples::median(values);
    state.counters[name + "_spread_ms"] = qb::bench::Samples::spread(values);
  }
  state.counters["ratio"] = qb::bench::Samples::median(samples.ms["ours"]) / qb::bench::Samples::median(samples.ms["floor"]);
}
BENCHMARK(BM_TeamPullFreshLedger)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphAddEpisodes(benchmark::State& state) {
  qb::bench::Samples samples;
  for (auto _ : state) {
    state.PauseTiming();
    qb::testing::TempDir dir;
    test::NodeFake graphiti("fake_graphiti.mjs", {"json"});
    settings::SettingsMap map = {{"GRAPHITI_MCP_URL", graphiti.url("/mcp")}, {"QB_AGENT_MEMORY_GRAPH", "on"}};
    auto config = settings::config_from_env(dir.path(), dir / ".env", map);
    auto l = ledger::open_ledger(dir / "ledger.db");
    for (int i = 0; i < 1000; ++i)
      learnlog::insert_episode(l, new_episode("ann", i % 2 ? Space::team : Space::private_, Kind::worked,
                                            std::string("proj"), "Pending learning " + std::to_string(i)),
                             false, std::nullopt);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto stats = graph::graph_add_episodes(config, l);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    samples.add("run", ms);
    if (stats.sent != 1000) state.SkipWithError("not all sent");
  }
  const double median = qb::bench::Samples::median(samples.ms["run"]);
  state.counters["median_ms"] = median;
  state.counters["spread_ms"] = qb::bench::Samples::spread(samples.ms["run"]);
  state.counters["learnings_per_s"] = 1000.0 / (median / 1000.0);
}
BENCHMARK(BM_GraphAddEpisodes)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
