// Team backups against restic (Debian's), for a team of 2,000 log entries and 20,000 shared
// learnings. Sides take turns run by run; each reports its median ("{side}_ms"), the spread between
// its fastest and slowest run ("{side}_spread_ms") and "ratio" = restic / ours (above 1: ours is
// faster). Our side calls the library functions in-process (the `qb team backup`/`restore`
// commands call the same functions; process start is not counted). restic backs up the same
// content (the team file and the learnings as one JSON file) into a repository in a folder, with
// its password in the environment, compression off and its cache in a folder of the run; note
// that it derives its key from the password on every run, which our random keys never need.
//
// BackupChanged: one new learning, then `backup_now` (seal, write, keep five) against
//   `restic backup` followed by `restic forget --keep-last 5 --prune`.
// BackupUnchanged: the due check of an unchanged team (the digest skip) against `restic backup`
//   of unchanged data.
// RestoreMerge: `restore_backup` into a member device with an empty memory (log merge, 20,000
//   learnings checked and stored) against `restic restore latest`.
// Run: bench_team --benchmark_filter='Backup|Restore'
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "memory/teamsync/signing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/fs/files.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/processes.hpp"
#include "support/samples.hpp"
#include "team/append.hpp"
#include "team/backup.hpp"
#include "team/backup_restore.hpp"
#include "team/membership.hpp"
#include "team/signatures.hpp"
#include "testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qb::team;

double backup_bench_ms(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A signed learning of the team, as the learning exchange keeps them.
qb::memory::Episode backup_bench_learning(const std::string& team, const qb::p2p::SecretKey& key, size_t n) {
  qb::memory::Episode e = qb::memory::new_episode(
      "Ann", qb::memory::Space::team, qb::memory::Kind::worked, std::string("app"),
      "run the migrations before the tests, or the schema check fails on the build machine #" + std::to_string(n));
  e.team = team;
  e.by = member_id(key);
  e.sig = qb::p2p::signature_text(key, qb::memory::teamsync::legacy_signing_text(e));
  return e;
}

// One device with the team, its 2,000 entries and 20,000 learnings, backup on into `drive`, and a
// restic repository beside it.
struct BackupBenchWorld {
  qb::testing::TempDir root;
  fs::path data = root.path() / "data";
  fs::path drive = root.path() / "drive";
  fs::path repo = root.path() / "restic-repo";
  fs::path content = root.path() / "content" / "team.json";
  std::shared_ptr<Teams> teams;
  std::string team;
  size_t learnings = 0;
  std::map<std::string, std::string> restic_env;

  BackupBenchWorld() {
    teams = open_teams(data, root.path() / "ledger.db");
    TeamFile file;
    file.log = new_team_log(teams->key, "Crew", "Ann");
    for (size_t k = 1; k < 2000; ++k) append_entry(file.log, teams->key, RenameOp{"Crew " + std::to_string(k)});
    file.keys.emplace(qb::uuid_v4(), random_key({}, 0));
    team = file.log.team;
    save_team(*teams, team, file);
    set_backup_dir(*teams, team, drive.string());
    add_learnings(20000);
    restic_env = {{"RESTIC_PASSWORD", "bench-password"},
                  {"RESTIC_REPOSITORY", repo.string()},
                  {"RESTIC_CACHE_DIR", (root.path() / "restic-cache").string()}};
    fs::create_directories(content.parent_path());
    write_content();
    if (qb::bench::run_quiet({"restic", "init"}, restic_env) != 0) throw std::runtime_error("restic init failed");
  }

  void add_learnings(size_t count) {
    qb::memory::ledger::Ledger ledger = qb::memory::ledger::open_ledger(teams->ledger_file);
    qb::sqlite::Transaction tx(ledger.db(), qb::sqlite::TxMode::write);
    for (size_t k = 0; k < count; ++k)
      qb::memory::ledger::insert_episode(ledger, backup_bench_learning(team, teams->key, learnings++), false,
                                         std::nullopt);
    tx.commit();
  }

  // The same content for restic: the team file and the learnings as one JSON document.
  void write_content() {
    qb::memory::ledger::Ledger ledger = qb::memory::ledger::open_ledger(teams->ledger_file);
    std::string text = "{\"team\":" + write_team_file(load_team(*teams, team)) + ",\"learnings\":[";
    bool first = true;
    for (const auto& e : qb::memory::ledger::episodes_in_space(ledger, qb::memory::Space::team)) {
      if (!first) text += ',';
      first = false;
      text += qb::memory::episode_json(e);
    }
    text += "]}";
    qb::write_file_atomic(content, text);
  }

  double restic_ms(const std::vector<std::vector<std::string>>& runs) {
    return backup_bench_ms([&] {
      for (const auto& argv : runs)
        if (qb::bench::run_quiet(argv, restic_env) != 0) throw std::runtime_error("restic failed");
    });
  }
};

void backup_bench_report(benchmark::State& state, const qb::bench::Samples& s) {
  for (const auto& [side, runs] : s.ms) {
    state.counters[side + "_ms"] = qb::bench::Samples::median(runs);
    state.counters[side + "_spread_ms"] = qb::bench::Samples::spread(runs);
  }
  state.counters["ratio"] = qb::bench::Samples::median(s.ms.at("restic")) / qb::bench::Samples::median(s.ms.at("qb"));
}

std::vector<std::string> restic_backup_argv(const BackupBenchWorld& w) {
  return {"restic", "backup", "-q", "--compression", "off", w.content.parent_path().string()};
}

void BackupChanged(benchmark::State& state) {
  BackupBenchWorld w;
  qb::bench::Samples s;
  const std::vector<std::vector<std::string>> restic = {
      restic_backup_argv(w), {"restic", "forget", "-q", "--keep-last", "5", "--prune"}};
  bool ours_first = true;
  for (auto _ : state) {
    w.add_learnings(1);
    w.write_content();
    auto ours = [&] { s.add("qb", backup_bench_ms([&] { backup_now(*w.teams, w.team, false); })); };
    auto theirs = [&] { s.add("restic", w.restic_ms(restic)); };
    if (ours_first) ours(), theirs();
    else theirs(), ours();
    ours_first = !ours_first;
  }
  backup_bench_report(state, s);
  state.counters["file_mib"] = static_cast<double>(fs::file_size(w.content)) / (1 << 20);
}
BENCHMARK(BackupChanged)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BackupUnchanged(benchmark::State& state) {
  BackupBenchWorld w;
  backup_now(*w.teams, w.team, false);
  w.restic_ms({restic_backup_argv(w)});
  qb::bench::Samples s;
  bool ours_first = true;
  for (auto _ : state) {
    auto ours = [&] {
      s.add("qb", backup_bench_ms([&] {
              if (backup_now(*w.teams, w.team, false)) throw std::runtime_error("a file was written");
            }));
    };
    auto theirs = [&] { s.add("restic", w.restic_ms({restic_backup_argv(w)})); };
    if (ours_first) ours(), theirs();
    else theirs(), ours();
    ours_first = !ours_first;
  }
  backup_bench_report(state, s);
}
BENCHMARK(BackupUnchanged)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void RestoreMerge(benchmark::State& state) {
  BackupBenchWorld w;
  backup_now(*w.teams, w.team, true);
  w.restic_ms({restic_backup_argv(w)});
  const std::string key = team_backup_key(*w.teams, w.team);
  qb::bench::Samples s;
  bool ours_first = true;
  size_t run = 0;
  for (auto _ : state) {
    // A member device: this device's key and team file, and a memory of its own, empty.
    const fs::path member = w.root.path() / ("member-" + std::to_string(run));
    fs::create_directories(member);
    fs::copy(w.data, member / "data", fs::copy_options::recursive);
    auto teams = open_teams(member / "data", member / "ledger.db");
    qb::memory::ledger::open_ledger(teams->ledger_file);
    const fs::path target = w.root.path() / ("restored-" + std::to_string(run++));
    auto ours = [&] {
      s.add("qb", backup_bench_ms([&] {
              if (restore_backup(*teams, w.drive.string(), key, "").learnings != w.learnings)
                throw std::runtime_error("learnings were not all restored");
            }));
    };
    auto theirs = [&] { s.add("restic", w.restic_ms({{"restic", "restore", "-q", "latest", "--target", target.string()}})); };
    if (ours_first) ours(), theirs();
    else theirs(), ours();
    ours_first = !ours_first;
    fs::remove_all(member);
    fs::remove_all(target);
  }
  backup_bench_report(state, s);
}
BENCHMARK(RestoreMerge)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
