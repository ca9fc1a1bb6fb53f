// Team store benchmarks. Each side takes turns with the other run by run, and each reports the
// median of its runs ("{side}_ms") and the spread between its fastest and slowest quarter
// ("{side}_iqr_ms").
//
// ListTeams: list_teams over 20 teams of 2,000 log entries each, against the floor measured in the
//   same run: libsodium verifying each of those 40,000 signatures once.
// BusyTeamFold: the fold of a team of 200 members whose admins work on 8 devices at once, 3,000
//   entries in lines that meet every round, against the floor measured in the same run: libsodium
//   verifying each signature once.
// ReplyRoundTrip: reading a 60 MiB Reply (entries, episodes, manifests) and writing it back,
//   against `jq -c .` over the same bytes (a whole process: its start, read and write); also the
//   peak memory of our side beyond the message ("peak_extra_mib") and the message size.
// Run: bench_team --benchmark_filter=ListTeams (or BusyTeamFold, ReplyRoundTrip)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "p2p/signature_text.hpp"
#include "platform/crypto/ids.hpp"
#include "support/processes.hpp"
#include "team/append.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"
#include "team/store.hpp"
#include "team/summary.hpp"
#include "team/wire.hpp"
#include "testing/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qb::team;

double team_bench_ms(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void team_bench_report(benchmark::State& state, const std::string& side, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  state.counters[side + "_ms"] = runs[runs.size() / 2];
  state.counters[side + "_iqr_ms"] = runs[runs.size() * 3 / 4] - runs[runs.size() / 4];
}

// A linear history: the create, then renames by the admin, each after the one before.
Log team_bench_log(const qb::p2p::SecretKey& key, size_t entries) {
  Log log = new_team_log(key, "Crew", "Ann");
  for (size_t k = 1; k < entries; ++k) {
    Entry e{log.team, qb::uuid_v4(), now_rfc3339(), member_id(key), {log.entries.back().id},
            RenameOp{"Crew " + std::to_string(k)}, {}};
    sign_entry(e, key);
    log.entries.push_back(std::move(e));
  }
  return log;
}

void ListTeams(benchmark::State& state) {
  qb::testing::TempDir dir;
  const auto teams = open_teams(dir.path(), dir.path() / "ledger.db");
  std::vector<Entry> all;
  for (int t = 0; t < 20; ++t) {
    TeamFile file;
    file.log = team_bench_log(teams->key, 2000);
    save_team(*teams, file.log.team, file);
    all.insert(all.end(), file.log.entries.begin(), file.log.entries.end());
  }
  std::vector<std::string> bytes;
  for (const Entry& e : all) bytes.push_back(entry_signing_bytes(e, kEntryTag));
  std::vector<double> ours, floor;
  for (auto _ : state) {
    ours.push_back(team_bench_ms([&] { benchmark::DoNotOptimize(list_teams(*teams)); }));
    floor.push_back(team_bench_ms([&] {
      for (size_t k = 0; k < all.size(); ++k) {
        const std::string candidate[] = {bytes[k]};
        benchmark::DoNotOptimize(qb::p2p::verify_signature(all[k].by, candidate, all[k].sig));
      }
    }));
  }
  team_bench_report(state, "list_teams", ours);
  team_bench_report(state, "verify_floor", floor);
  state.counters["ratio"] = state.counters["list_teams_ms"] / state.counters["verify_floor_ms"];
}
BENCHMARK(ListTeams)->Iterations(7)->Unit(benchmark::kMillisecond);

// A team of `members` admitted members, then `rounds` rounds in which each of `lines` admins' devices
// adds a role change or a rename after its own last entry and, once all have, one entry follows
// every line (a sync).
Log team_bench_busy_log(size_t members, size_t rounds, size_t lines) {
  const auto founder = qb::p2p::SecretKey::generate();
  Log log = new_team_log(founder, "Crew", "Ann");
  std::vector<qb::p2p::SecretKey> keys;
  for (size_t k = 0; k < members; ++k) {
    keys.push_back(qb::p2p::SecretKey::generate());
    const Grant grant = sign_grant(founder, log.team, k < lines ? Role::admin : Role::member, "2999-01-01T00:00:00Z");
    append_entry(log, keys.back(), JoinOp{grant, "Member " + std::to_string(k)});
    append_entry(log, founder, SetRoleOp{member_id(keys.back()), grant.role});
  }
  auto add = [&](const qb::p2p::SecretKey& key, std::vector<std::string> after, Op op) {
    Entry e{log.team, qb::uuid_v4(), now_rfc3339(), member_id(key), std::move(after), std::move(op), {}};
    sign_entry(e, key);
    log.entries.push_back(e);
    return e.id;
  };
  std::vector<std::string> heads = current_heads(log);
  for (size_t round = 0; round < rounds; ++round) {
    std::vector<std::string> ends;
    for (size_t line = 0; line < lines; ++line) {
      const std::string& target = member_id(keys[lines + (round * lines + line) % (members - lines)]);
      ends.push_back(round % 2 ? add(keys[line], heads, RenameOp{"Crew " + std::to_string(round)})
                               : add(keys[line], heads, SetRoleOp{target, Role::member}));
    }
    heads = {add(keys[round % lines], ends, RenameOp{"Crew"})};
  }
  return log;
}

void BusyTeamFold(benchmark::State& state) {
  const Log log = team_bench_busy_log(200, 3000 / 9, 8);
  // The same entries in other orders: each is folded anew (the fold is remembered by the log).
  std::vector<Log> orders;
  std::mt19937_64 random(5);
  for (int k = 0; k < 16; ++k) {
    Log shuffled = log;
    std::shuffle(shuffled.entries.begin(), shuffled.entries.end(), random);
    orders.push_back(std::move(shuffled));
  }
  std::vector<std::string> bytes;
  for (const Entry& e : log.entries) bytes.push_back(entry_signing_bytes(e, kEntryTag));
  std::vector<double> ours, floor;
  size_t k = 0;
  for (auto _ : state) {
    ours.push_back(team_bench_ms([&] { benchmark::DoNotOptimize(apply_log(orders[k++ % orders.size()])); }));
    floor.push_back(team_bench_ms([&] {
      for (size_t i = 0; i < log.entries.size(); ++i) {
        const std::string candidate[] = {bytes[i]};
        benchmark::DoNotOptimize(qb::p2p::verify_signature(log.entries[i].by, candidate, log.entries[i].sig));
      }
    }));
  }
  team_bench_report(state, "fold", ours);
  team_bench_report(state, "verify_floor", floor);
  state.counters["entries"] = static_cast<double>(log.entries.size());
  state.counters["ratio"] = state.counters["fold_ms"] / state.counters["verify_floor_ms"];
}
BENCHMARK(BusyTeamFold)->Iterations(7)->Unit(benchmark::kMillisecond);

std::string team_bench_reply_text(size_t target) {
  const auto key = qb::p2p::SecretKey::generate();
  Reply reply;
  reply.ok = true;
  reply.entries = team_bench_log(key, 200).entries;
  size_t k = 0;
  std::string out;
  while (out.size() < target) {
    for (int n = 0; n < 2000; ++n, ++k) {
      qb::memory::Episode e;
      e.uuid = qb::uuid_v4();
      e.author = "ann";
      e.created_at = "2025-01-01T00:00:00Z";
      e.text = "what was learnt, number " + std::to_string(k) + ", with \"quotes\" and a tab\t";
      e.team = reply.entries[0].team;
      reply.episodes.push_back(std::move(e));
      qb::library::Manifest m{1, "c" + std::to_string(k), "Notes", "ann", "2025-01-01T00:00:00.000Z", "minilm-l6",
                              false, {}, std::nullopt, std::nullopt, std::nullopt};
      for (int f = 0; f < 3; ++f) m.files.push_back({"dir/file" + std::to_string(f) + ".md", std::string(64, 'a'), 1234, true});
      reply.collections.push_back(std::move(m));
    }
    out.clear();
    write_reply(out, reply);
  }
  return out;
}

void ReplyRoundTrip(benchmark::State& state) {
  qb::testing::TempDir dir;
  const std::string message = team_bench_reply_text(60u << 20);
  const auto path = dir.path() / "reply.json";
  std::ofstream(path, std::ios::binary) << message;
  std::vector<double> ours, jq;
  bool ours_first = true;
  for (auto _ : state) {
    auto run_ours = [&] {
      ours.push_back(team_bench_ms([&] {
        std::string out;
        out.reserve(128);
        write_reply(out, read_reply(message));
        benchmark::DoNotOptimize(out);
      }));
    };
    auto run_jq = [&] {
      jq.push_back(team_bench_ms([&] { qb::bench::run_quiet({"jq", "-c", ".", path.string()}); }));
    };
    if (ours_first) {
      run_ours();
      run_jq();
    } else {
      run_jq();
      run_ours();
    }
    ours_first = !ours_first;
  }
  team_bench_report(state, "ours", ours);
  team_bench_report(state, "jq", jq);
  state.counters["ratio"] = state.counters["jq_ms"] / state.counters["ours_ms"];
  state.counters["message_mib"] = message.size() / 1048576.0;
  state.counters["peak_extra_mib"] = qb::testing::child_peak_extra_kb([&] {
                                       std::string out;
                                       write_reply(out, read_reply(message));
                                       return true;
                                     }) /
                                     1024.0;
}
BENCHMARK(ReplyRoundTrip)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// The team benchmarks share this one main.
BENCHMARK_MAIN();
