// What `qb library pull` and `qb team backup now` leave when kill -9 stops them mid-way, and what
// the next complete run leaves: every file whole, and no temporary file behind, while the
// temporaries of writers still at work (or of other devices) stay.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "sync/sync_testing.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::cli::commands {
namespace {

using qb::sync::testing::Background;
using qb::sync::testing::Device;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The files below `root` named as temporary files are (".{name}.{digits}.tmp"), relative to it.
std::set<std::string> temporaries_below(const fs::path& root) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) found.insert(it->path().lexically_relative(root).string());
  }
  return found;
}

// The other files below `root`, relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && !name.starts_with(".")) found.insert(it->path().lexically_relative(root).string());
  }
  return found;
}

// The state letter of a process in /proc ('T' stopped, 'Z' ended); '?' when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Stops `process` (SIGSTOP) as soon as `seen` holds and waits until it is stopped; whether `seen`
// still holds then. False when the process ended first.
bool stopped_when(Background& process, const std::function<bool()>& seen) {
  for (;;) {
    if (seen()) {
      ::kill(process.pid(), SIGSTOP);
      char state = '?';
      EXPECT_TRUE(qb::testing::poll_until([&] {
        state = process_state(process.pid());
        return state == 'T' || state == 'Z' || state == '?';
      }));
      return state == 'T' && seen();
    }
    if (process.ended()) return false;
  }
}

// Contents of pulled file `i` in version `version`: large enough that a pull of them all takes a
// while, with a zero byte so that adding them indexes no text.
std::string pulled_bytes(size_t i, int version) {
  std::string bytes = fmt::format("version {} of file {}", version, i);
  bytes.push_back('\0');
  bytes.resize(16 << 10, static_cast<char>('a' + (i + version) % 26));
  return bytes;
}

constexpr size_t kPulledFiles = 600;

std::string pulled_path(size_t i) { return fmt::format("d{}/f{}.bin", i % 8, i); }

// The collection "docs" of `version`'s files (`extra` more from file kPulledFiles on), added as
// `qb library add` adds it; files of another version are gone from the folder.
void add_docs(const Device& d, int version, size_t extra = 0) {
  const fs::path docs = d.home() / "user" / "docs";
  fs::remove_all(docs);
  for (size_t i = 0; i < kPulledFiles + extra; ++i) qb::testing::write_file(docs / pulled_path(i), pulled_bytes(i, version));
  auto added = d.qb({"library", "add", docs.string()});
  ASSERT_EQ(added.status, 0) << added.err;
}

// How many files of the first kPulledFiles below `out` hold `version`.
size_t files_holding(const fs::path& out, int version) {
  size_t n = 0;
  for (size_t i = 0; i < kPulledFiles; ++i) {
    std::error_code ec;
    n += fs::is_regular_file(out / pulled_path(i), ec) &&
         qb::testing::read_file(out / pulled_path(i)) == pulled_bytes(i, version);
  }
  return n;
}

// Into a folder that is not there, and again into the folder the first kill left: each pull is
// killed once more files have landed, and neither leaves a temporary file, as the files the
// pulls write are new ones; the pull after them writes the rest.
TEST(KilledWriters, PullsKilledWritingNewFilesLeaveNoTemporaryAndTheNextCompletesThem) {
  Device d("ann");
  ASSERT_NO_FATAL_FAILURE(add_docs(d, 1));
  const fs::path out = d.home() / "user" / "out";
  for (int kill = 1; kill <= 2; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const size_t before = files_below(out).size();
    Background pull(d, {"library", "pull", "docs", out.string()});
    const bool stopped = stopped_when(pull, [&] { return files_below(out).size() > before; });
    EXPECT_EQ(pull.stop(SIGKILL), 128 + SIGKILL) << pull.out() << pull.err();
    const size_t landed = files_below(out).size();
    std::cout << "kill -9 of a pull into " << (kill == 1 ? "a new" : "an existing") << " folder: "
              << (stopped ? "stopped mid-way" : "missed") << ", " << landed << " of " << kPulledFiles
              << " files in place\n";
    EXPECT_TRUE(stopped);
    EXPECT_LT(landed, kPulledFiles);
    EXPECT_EQ(temporaries_below(out), std::set<std::string>{});
    EXPECT_EQ(files_holding(out, 1), landed);  // what is there is whole
  }
  const size_t landed = files_below(out).size();
  auto pulled = d.qb({"library", "pull", "docs", out.string()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, fmt::format("Wrote {} file(s) to {} ({} unchanged, 0 KB downloaded)\n", kPulledFiles - landed,
                                    out.string(), landed));
  EXPECT_EQ(files_holding(out, 1), kPulledFiles);
  EXPECT_EQ(temporaries_below(out), std::set<std::string>{});
}

// Over a folder that holds an older version: a pull killed while files wait in temporary files
// beside the ones they replace leaves those temporaries, and none for the files it adds. The
// collection then goes back to the version in the folder, so the next pull writes only what the
// killed one had replaced; every temporary goes all the same, written over or not.
TEST(KilledWriters, APullKilledReplacingFilesLeavesTemporariesThatTheNextPullRemoves) {
  Device d("ann");
  ASSERT_NO_FATAL_FAILURE(add_docs(d, 1));
  const fs::path out = d.home() / "user" / "out";
  auto first = d.qb({"library", "pull", "docs", out.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  constexpr size_t kAdded = 60;
  ASSERT_NO_FATAL_FAILURE(add_docs(d, 2, kAdded));

  Background pull(d, {"library", "pull", "docs", out.string()});
  const bool stopped = stopped_when(pull, [&] { return !temporaries_below(out).empty(); });
  EXPECT_EQ(pull.stop(SIGKILL), 128 + SIGKILL) << pull.out() << pull.err();
  const std::set<std::string> left = temporaries_below(out);
  const size_t replaced = files_holding(out, 2);
  std::cout << "kill -9 of a pull replacing files: " << (stopped ? "stopped mid-way" : "missed") << ", " << replaced
            << " of " << kPulledFiles << " replaced, " << left.size() << " temporaries left\n";
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(left.empty());
  EXPECT_LT(replaced, kPulledFiles);
  EXPECT_EQ(files_holding(out, 1) + replaced, kPulledFiles);
  // Each temporary is of a file that was there: ".f12.bin.0123456789ab.tmp" in d4 for d4/f12.bin.
  static const std::regex temporary(R"re((d\d)/\.(f(\d+)\.bin)\.[0-9a-f]{12}\.tmp)re");
  for (const std::string& name : left) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, temporary)) << name;
    EXPECT_LT(std::stoul(m[3]), kPulledFiles) << name << " is of a file that was not there";
    EXPECT_EQ(m[1].str() + "/" + m[2].str(), pulled_path(std::stoul(m[3])));
  }

  ASSERT_NO_FATAL_FAILURE(add_docs(d, 1));
  auto pulled = d.qb({"library", "pull", "docs", out.string()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, fmt::format("Wrote {} file(s) to {} ({} unchanged, 0 KB downloaded)\n", replaced, out.string(),
                                    kPulledFiles - replaced));
  EXPECT_EQ(files_holding(out, 1), kPulledFiles);
  EXPECT_EQ(temporaries_below(out), std::set<std::string>{});
}

// A flock on a file as a live writer holds its temporary (created here when missing).
struct HeldTemporary {
  explicit HeldTemporary(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldTemporary() { ::close(fd); }
  int fd;
};

// A pull killed while it checked whether unnamed files can be named left its probe, locked by
// nobody, in the folders it writes (an older build's probe has the same form): the next pull
// removes each one, and keeps a probe that a pull at work holds.
TEST(KilledWriters, TheNextPullRemovesTheProbesThatKilledPullsLeft) {
  Device d("ann");
  ASSERT_NO_FATAL_FAILURE(add_docs(d, 1));
  const fs::path out = d.home() / "user" / "out";
  auto first = d.qb({"library", "pull", "docs", out.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string left = ".unnamed-probe.0123456789ab.tmp", live = ".unnamed-probe.aaaaaaaaaaaa.tmp";
  for (const char* folder : {"d0", "d4"}) qb::testing::write_file(out / folder / left, "");
  HeldTemporary held(out / "d0" / live);

  ASSERT_NO_FATAL_FAILURE(add_docs(d, 2));
  auto pulled = d.qb({"library", "pull", "docs", out.string()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(files_holding(out, 2), kPulledFiles);
  EXPECT_EQ(temporaries_below(out), std::set<std::string>{"d0/" + live});
}

// A backup killed while its file is written leaves its temporary file in the shared folder; the
// next backup's pruning removes it, and this device's stale temporaries of older backups with it.
// A temporary this device is still writing stays, and so do other devices' (whose writers'
// locks do not reach this machine), live or not.
TEST(KilledWriters, ABackupKilledMidWriteLeavesATemporaryThatTheNextBackupRemoves) {
  Device ann("ann");
  const auto run = [&](const std::vector<std::string>& args) {
    qb::testing::ProcessOptions o;
    o.timeout_seconds = 120;
    o.env.emplace("USER", "ann");
    return ann.qb(args, o);
  };
  auto created = run({"team", "create", "Crew", "--as", "Ann"});
  ASSERT_EQ(created.status, 0) << created.err;
  auto on = run({"team", "backup", "on", (ann.home() / "drive").string()});
  ASSERT_EQ(on.status, 0) << on.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(on.out, m, std::regex("First snapshot: (.*)\n"))) << on.out;
  const fs::path folder = fs::path(m[1].str()).parent_path();
  const std::string own = ann.id().substr(0, 8);
  const std::string other = own == "0f0f0f0f" ? "1e1e1e1e" : "0f0f0f0f";
  const std::string own_live = ".20261228T090000.000Z-" + own + ".qbbackup.aaaaaaaaaaaa.tmp";
  const std::string own_older = ".20261227T090000.000Z-" + own + ".wmbackup.0123456789ab.tmp";
  const std::string others_live = ".20261228T090000.000Z-" + other + ".qbbackup.bbbbbbbbbbbb.tmp";
  const std::string others_left = ".20261227T090000.000Z-" + other + ".qbbackup.0123456789ab.tmp";
  HeldTemporary others(folder / others_live);
  qb::testing::write_file(folder / others_left, "left");
  const std::set<std::string> planted = {own_live, own_older, others_live, others_left};

  // The temporaries of this device's backups that were not planted above.
  const auto written_here = [&] {
    std::set<std::string> found;
    for (const std::string& name : temporaries_below(folder))
      if (!planted.contains(name) && name.find("-" + own + ".qbbackup.") != std::string::npos) found.insert(name);
    return found;
  };
  int tries = 0;
  bool stopped = false;
  while (!stopped && tries < 20) {
    ++tries;
    Background now(ann, {"team", "backup", "now"}, {{"USER", "ann"}});
    stopped = stopped_when(now, [&] { return !written_here().empty(); });
    const int status = now.stop(SIGKILL);
    if (stopped) { EXPECT_EQ(status, 128 + SIGKILL); }
  }
  std::cout << "kill -9 of a backup: stopped mid-write at try " << tries << " of at most 20\n";
  ASSERT_TRUE(stopped) << "every backup was written before it could be stopped";
  const std::set<std::string> killed = written_here();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(temporaries_below(folder), (std::set<std::string>{*killed.begin(), others_live, others_left}));
  // This device's own: one still being written, one an older build left.
  HeldTemporary live(folder / own_live);
  qb::testing::write_file(folder / own_older, "left");

  auto now = run({"team", "backup", "now"});
  ASSERT_EQ(now.status, 0) << now.err;
  ASSERT_TRUE(std::regex_match(now.out, m, std::regex("Wrote (.*)\n"))) << now.out;
  EXPECT_TRUE(fs::exists(m[1].str()));
  EXPECT_EQ(temporaries_below(folder), (std::set<std::string>{own_live, others_live, others_left}));
}

}  // namespace
}  // namespace qb::cli::commands
