// Team backups against restic (Debian's), for a team of 2,000 log entries and 20,000 shared
// learnings. Sides take turns run by run; each reports its median ("{side}_ms"), the spread between
// its fastest and slowest run ("{side}_spread_ms") and "ratio" = restic / ours (above 1: ours is
// faster). restic backs up the same content (the team file and the learnings as one JSON file)
// into a repository in a folder, with its password in the environment, compression off and its
// cache in a folder of the run. Most of each restic command is its own key derivation from the
// password, which our random keys never need: "restic_open_ms" is that cost alone (`restic cat
// config`, which opens the repository and reads one small file), timed in the same rotation, and
// "restic_work_ms" is restic's figure less that.
//
// BackupChanged: one new learning, then the whole `qb team backup now` process (seal, write, keep
//   five) against `restic backup` followed by `restic forget --keep-last 5 --prune`.
// BackupUnchanged: the due check of an unchanged team, in the process that has just synced (the
//   sync loop runs it after every pass), against `restic backup` of unchanged data.
// RestoreMerge: the whole `qb team restore` process into a member device with an empty memory
//   (log merge, 20,000 learnings checked and stored durably) against `restic restore latest`
//   followed by a flush of the files it restored.
// Run: bench_team --benchmark_filter='Backup|Restore'
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memory/learnlog/episode_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/teamsync/signing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/fs/files.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/flush.hpp"
#include "support/processes.hpp"
#include "support/samples.hpp"
#include "support/turns.hpp"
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

// A data folder as `qb` keeps it: the team files in it, the memory (and its ledger) below it.
struct BackupBenchDevice {
  fs::path data;
  fs::path ledger() const { return data / "memory" / "ledger.db"; }
  std::map<std::string, std::string> env() const {
    return {{"QUILLBARROW_HOME", data.string()},
            {"QB_MEMORY_HOME", (data / "memory").string()},
            {"HOME", (data / "user").string()}};
  }
};

// One device with the team, its 2,000 entries and 20,000 learnings, backup on into `drive`, and a
// restic repository beside it.
struct BackupBenchWorld {
  qb::testing::TempDir root;
  BackupBenchDevice device{root.path() / "data"};
  fs::path drive = root.path() / "drive";
  fs::path repo = root.path() / "restic-repo";
  fs::path content = root.path() / "content" / "team.json";
  std::shared_ptr<Teams> teams;
  std::string team;
  size_t learnings = 0;
  std::map<std::string, std::string> restic_env;

  BackupBenchWorld() {
    // The user's git name, which `qb team restore` reads as every member's device has it.
    qb::testing::write_file(device.data / "user" / ".gitconfig", "[user]\n\tname = Ann\n");
    teams = open_teams(device.data, device.ledger());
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
      qb::memory::learnlog::insert_episode(ledger, backup_bench_learning(team, teams->key, learnings++), false,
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
  double restic_open_ms() { return restic_ms({{"restic", "cat", "config", "-q"}}); }

  // The whole `qb` process with `args` on `at`; throws unless it succeeds and prints `expect`.
  double qb_ms(const BackupBenchDevice& at, const std::vector<std::string>& args, const std::string& expect) {
    std::vector<std::string> argv{qb::testing::qb_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    qb::testing::ProcessOptions options;
    for (const auto& [k, v] : at.env()) options.env[k] = v;
    qb::testing::ProcessResult result;
    const double ms = backup_bench_ms([&] { result = qb::testing::run_process(argv, options); });
    if (result.status != 0 || result.out.find(expect) == std::string::npos)
      throw std::runtime_error("qb " + args[1] + " " + args[2] + " failed: " + result.out + result.err);
    return ms;
  }
};

void backup_bench_report(benchmark::State& state, const qb::bench::Samples& s) {
  for (const auto& [side, runs] : s.ms) {
    state.counters[side + "_ms"] = qb::bench::Samples::median(runs);
    state.counters[side + "_spread_ms"] = qb::bench::Samples::spread(runs);
  }
  state.counters["ratio"] = qb::bench::Samples::median(s.ms.at("restic")) / qb::bench::Samples::median(s.ms.at("qb"));
  // restic's own work, beside ours: its figure less the opening of its repository (its key
  // derivation), median less median.
  state.counters["restic_work_ms"] =
      qb::bench::Samples::median(s.ms.at("restic")) - qb::bench::Samples::median(s.ms.at("restic_open"));
}

std::vector<std::string> restic_backup_argv(const BackupBenchWorld& w) {
  return {"restic", "backup", "-q", "--compression", "off", w.content.parent_path().string()};
}

void BackupChanged(benchmark::State& state) {
  BackupBenchWorld w;
  qb::bench::Samples s;
  const std::vector<std::vector<std::string>> restic = {
      restic_backup_argv(w), {"restic", "forget", "-q", "--keep-last", "5", "--prune"}};
  size_t run = 0;
  for (auto _ : state) {
    w.add_learnings(1);
    w.write_content();
    qb::bench::in_turn(run++, {
        [&] { s.add("qb", w.qb_ms(w.device, {"team", "backup", "now"}, "Wrote ")); },
        [&] { s.add("restic", w.restic_ms(restic)); },
        [&] { s.add("restic_open", w.restic_open_ms()); },
    });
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
  size_t run = 0;
  for (auto _ : state) {
    qb::bench::in_turn(run++, {
        [&] {
          s.add("qb", backup_bench_ms([&] {
                  if (backup_now(*w.teams, w.team, false)) throw std::runtime_error("a file was written");
                }));
        },
        [&] { s.add("restic", w.restic_ms({restic_backup_argv(w)})); },
        [&] { s.add("restic_open", w.restic_open_ms()); },
    });
  }
  backup_bench_report(state, s);
}
BENCHMARK(BackupUnchanged)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void RestoreMerge(benchmark::State& state) {
  BackupBenchWorld w;
  backup_now(*w.teams, w.team, true);
  w.restic_ms({restic_backup_argv(w)});
  const std::string key = team_backup_key(*w.teams, w.team);
  const std::string restored = "Restored " + std::to_string(w.learnings) + " learning(s) into Crew";
  qb::bench::Samples s;
  size_t run = 0;
  for (auto _ : state) {
    // A member device: this device's key and team file, and a memory of its own, empty.
    const BackupBenchDevice member{w.root.path() / ("member-" + std::to_string(run))};
    fs::copy(w.device.data, member.data, fs::copy_options::recursive);
    fs::remove_all(member.data / "memory");
    qb::memory::ledger::open_ledger(member.ledger());
    const fs::path target = w.root.path() / ("restored-" + std::to_string(run));
    qb::bench::in_turn(run++, {
        [&] { s.add("qb", w.qb_ms(member, {"team", "restore", w.drive.string(), "--key", key}, restored)); },
        [&] {
          s.add("restic", w.restic_ms({{"restic", "restore", "-q", "latest", "--target", target.string()}}) +
                              backup_bench_ms([&] {
                                if (!qb::bench::flush_tree(target)) throw std::runtime_error("flush failed");
                              }));
        },
        [&] { s.add("restic_open", w.restic_open_ms()); },
    });
    fs::remove_all(member.data);
    fs::remove_all(target);
  }
  backup_bench_report(state, s);
}
BENCHMARK(RestoreMerge)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
