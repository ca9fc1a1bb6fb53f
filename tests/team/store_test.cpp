/*
 * Checks how a team's JSON file is named, saved, loaded and changed under its lock. The tests save
 * a small known TeamFile, run a step through with_team_lock, and compare the bytes, mode or inode
 * of the file before and after. The lock is held against the caller by a child process and then by
 * another thread, and in both cases the caller must give up after its wait without changing
 * anything. Failure cases look at what stays behind as well as at the message.
 */
#include "team/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;

// In the lower-case hyphenated form; the team ids test covers the other spellings.
constexpr std::string_view kStoreTeamId = "0b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

TeamFile store_file(std::string_view team) {
  TeamFile file;
  file.log.team = std::string(team);
  // One case of the unchanged-step test sets this same time again, so the two texts must stay
  // equal.
  file.peers["m"] = PeerStatus{"2025-03-04T05:06:07Z", std::nullopt};
  return file;
}

// A process holding a lock file until killed (util-linux flock), in a process group of its own.
struct TeamLockHolder {
  // -1 means there is no child to kill, either because fork failed or because kill() has already
  // run.
  pid_t pid = -1;
  explicit TeamLockHolder(const fs::path& lock) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // flock and the sleep it starts both hold the lock: killed together
      ::execlp("flock", "flock", "-x", lock.c_str(), "sleep", "60", nullptr);
      ::_exit(127);
    }
    // Waits until the child really has the lock. A probe that succeeds gives the lock back as its
    // temporary dies, so the child can still take it. If the flock command cannot be started, the
    // child exits with 127 and this fails after 2 s.
    EXPECT_TRUE(testing::poll_until([&] { return !LockFile::try_lock(lock).has_value(); }, 2s, 5ms));
  }
  void kill() {
    // With pid at -1 the call below would get 1 and signal the init process. Otherwise the
    // negative number addresses the whole group, which exists by now because the child sets it
    // before it runs flock.
    if (pid < 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Keeps the destructor from signalling a process id that may belong to another process after
    // the wait.
    pid = -1;
  }
  ~TeamLockHolder() { kill(); }
};

struct StoreFixture {
  testing::TempDir dir;
  testing::ScopedEnv env;
  std::shared_ptr<Teams> teams;
  StoreFixture() {
    // Must come before open_teams, which takes the library folder from these variables when they
    // are set.
    env.set("QB_LIBRARY_HOME", std::nullopt).set("WM_LIBRARY_HOME", std::nullopt);
    teams = open_teams(dir.path(), dir.path() / "ledger.db");
  }
};

TEST(TeamStore, OpensTheContext) {
  StoreFixture f;
  const Teams& teams = *f.teams;
  EXPECT_EQ(teams.teams_dir, f.dir.path() / "teams");
  EXPECT_EQ(testing::mode_of(teams.teams_dir), 0700u);
  EXPECT_EQ(teams.library_home, f.dir.path() / "library");
  EXPECT_EQ(teams.id, teams.key.public_key().to_string());
  EXPECT_EQ(debug_text(teams), "Teams { id: \"" + teams.id + "\", .. }");
  // The default wait; the lock test shortens it on its own context.
  EXPECT_EQ(teams.lock_wait, 5s);
  // The same key next time; an empty library variable counts as unset.
  f.env.set("QB_LIBRARY_HOME", "");
  auto again = open_teams(f.dir.path(), f.dir.path() / "ledger.db");
  EXPECT_EQ(again->id, teams.id);
  EXPECT_EQ(again->library_home, f.dir.path() / "library");
  f.env.set("QB_LIBRARY_HOME", "/srv/lib");
  EXPECT_EQ(open_teams(f.dir.path(), "l")->library_home, "/srv/lib");

  // A corrupt key fails before the teams folder exists.
  testing::TempDir other;
  fs::create_directories(other.path() / "sync");
  // Five bytes are not a device key, so opening has to fail while it reads this file.
  std::ofstream(other.path() / "sync" / "device.key") << "short";
  EXPECT_EQ(testing::error_chain_of([&] { open_teams(other.path(), "l"); }),
            "reading " + (other.path() / "sync" / "device.key").string() + ": device key is corrupt");
  EXPECT_FALSE(fs::exists(other.path() / "teams"));
}

TEST(TeamStore, TeamIdsAreCheckedAndUsedAsGiven) {
  StoreFixture f;
  // Accepted spellings are upper case, no hyphens, braces and the urn prefix. None is rewritten,
  // so two spellings of one id name two different files.
  for (std::string_view id : {"0B7C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D", "0b7c2d3e4f504a6b8c7d9e0f1a2b3c4d",
                              "{0b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d}", "urn:uuid:0b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"}) {
    EXPECT_EQ(team_file_path(*f.teams, id), f.teams->teams_dir / (std::string(id) + ".json"));
  }
  // Among these are a last digit outside hex, a path that would climb out of the teams folder, an
  // underscore in place of a hyphen, and the urn prefix in upper case.
  for (std::string_view id : {"abc", "", "0b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4g", "../0b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c",
                              "0b7c2d3e_4f50-4a6b-8c7d-9e0f1a2b3c4d", "URN:uuid:0b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"}) {
    EXPECT_EQ(error_of([&] { load_team(*f.teams, id); }), "not a team id") << id;
    EXPECT_EQ(error_of([&] { save_team(*f.teams, id, TeamFile{}); }), "not a team id") << id;
    EXPECT_EQ(error_of([&] { with_team_lock(*f.teams, id, [](TeamFile&) {}); }), "not a team id") << id;
  }
  // The id is checked before anything is created, so the refused saves and locks leave neither a
  // team file nor a lock file.
  EXPECT_TRUE(fs::is_empty(f.teams->teams_dir));
}

TEST(TeamStore, SavesPrivatelyAndLoadsOrSaysWhatIsWrong) {
  StoreFixture f;
  const fs::path path = team_file_path(*f.teams, kStoreTeamId);
  EXPECT_EQ(testing::error_chain_of([&] { load_team(*f.teams, kStoreTeamId); }),
            "no team " + std::string(kStoreTeamId) + " on this device: No such file or directory (os error 2)");
  save_team(*f.teams, kStoreTeamId, store_file(kStoreTeamId));
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes, write_team_file(store_file(kStoreTeamId)));
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_EQ(load_team(*f.teams, kStoreTeamId), store_file(kStoreTeamId));
  // Loading and saving again must give the same bytes; with_team_lock depends on this to tell that
  // a step changed nothing.
  save_team(*f.teams, kStoreTeamId, load_team(*f.teams, kStoreTeamId));
  EXPECT_EQ(read_file(path), bytes);

  // White space after the closing brace is allowed; the next case shows that other text there is
  // not.
  write_file_atomic(path, bytes + "\n  \n");
  EXPECT_EQ(load_team(*f.teams, kStoreTeamId), store_file(kStoreTeamId));
  // The saved text ends with a brace alone at the start of its last line, so the added character
  // stands in column 2.
  write_file_atomic(path, bytes + "x");
  EXPECT_EQ(testing::error_chain_of([&] { load_team(*f.teams, kStoreTeamId); }),
            path.string() + " is damaged: trailing characters at line 16 column 2");
  write_file_atomic(path, "{");
  EXPECT_EQ(error_of([&] { load_team(*f.teams, kStoreTeamId); }), path.string() + " is damaged");
  // A failed load leaves the damaged file as it is, so its content can still be looked at.
  EXPECT_EQ(read_file(path), "{");
}

TEST(TeamStore, TheLockExcludesOtherProcessesAndThreadsUntilItIsLetGo) {
  StoreFixture f;
  save_team(*f.teams, kStoreTeamId, store_file(kStoreTeamId));
  const fs::path path = team_file_path(*f.teams, kStoreTeamId);
  const std::string before = read_file(path);
  fs::path lock_path = path;
  // The lock is a file of its own beside the team file. Saves put a new file in place of the team
  // file, so a lock on that one would stay with the old inode.
  lock_path.replace_extension("lock");
  with_team_lock(*f.teams, kStoreTeamId, [](TeamFile&) {});  // makes the lock file
  ASSERT_TRUE(fs::exists(lock_path));
  f.teams->lock_wait = 2s;  // 5 s in use

  // Runs a step that must be turned away, checks the message and returns how long the caller
  // waited.
  auto busy_after = [&](auto&& change) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = error_of([&] { with_team_lock(*f.teams, kStoreTeamId, change); });
    EXPECT_EQ(error, "the team is busy; try again");
    return std::chrono::steady_clock::now() - start;
  };
  auto rename_step = [](TeamFile& file) { file.log.team = "changed"; };
  {
    TeamLockHolder holder(lock_path);
    // The lower bound shows that the caller waited out its 2 s, and the upper one that it then
    // gave up.
    const auto waited = busy_after(rename_step);
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(read_file(path), before);
    // Another team's lock is free meanwhile.
    const std::string other_id = "1b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    // This id differs from the held one only in its first digit, so its quick success shows that
    // locks are kept per team.
    save_team(*f.teams, other_id, store_file(other_id));
    const auto start = std::chrono::steady_clock::now();
    with_team_lock(*f.teams, other_id, [](TeamFile&) {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A holder that dies lets the lock go at once.
    holder.kill();
    const auto after_kill = std::chrono::steady_clock::now();
    with_team_lock(*f.teams, kStoreTeamId, rename_step);
    EXPECT_LT(std::chrono::steady_clock::now() - after_kill, 1s);
    EXPECT_EQ(load_team(*f.teams, kStoreTeamId).log.team, "changed");
  }
  // Another thread of this process holding it excludes us too.
  const std::string held = read_file(path);
  // `taken` is set inside the step, so the test goes on only once the thread holds the lock;
  // `let_go` keeps that step open until the refused attempt has ended.
  std::promise<void> taken, let_go;
  std::thread holder_thread([&] {
    with_team_lock(*f.teams, kStoreTeamId, [&](TeamFile&) {
      taken.set_value();
      let_go.get_future().wait();
    });
  });
  taken.get_future().wait();
  busy_after([](TeamFile& file) { file.log.team = "again"; });
  let_go.set_value();
  holder_thread.join();
  // Read only after the join: the holding step changed nothing and the refused step never ran.
  EXPECT_EQ(read_file(path), held);
}

ino_t store_inode(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so for a link this is the link's own inode, and putting a regular
  // file in its place shows as a change.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_ino;
}

// A save puts a new file in place of the old one, so a different inode is the sign that a write
// took place, even when the bytes come out equal.
TEST(TeamStore, AStepIsSavedUnlessItChangedNoByteNorTheMode) {
  StoreFixture f;
  const fs::path path = team_file_path(*f.teams, kStoreTeamId);
  const std::string saved = write_team_file(store_file(kStoreTeamId));
  struct Case {
    std::string name;
    std::function<void()> before;            // after the file is saved as save_team saves it
    std::function<void(TeamFile&)> step;
    bool written;
  };
  const fs::path elsewhere = f.dir.path() / "elsewhere.json";
  // The last three cases run a step that changes nothing, yet the file must be written again
  // because its form, its mode or its being a link is not what a save leaves.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, [](TeamFile&) {}, false},
      {"a value set to what it was", [] {}, [](TeamFile& t) { t.peers["m"].last_sync_at = "2025-03-04T05:06:07Z"; },
       false},
      {"a change", [] {}, [](TeamFile& t) { t.peers["m"].last_error = "gone"; }, true},
      {"a file not in the saved form", [&] { write_file_atomic(path, saved + "\n"); }, [](TeamFile&) {}, true},
      {"another mode", [&] { fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read); },
       [](TeamFile&) {}, true},
      {"a link to the file", [&] {
         write_file_atomic(elsewhere, saved, fs::perms::owner_read | fs::perms::owner_write);
         fs::remove(path);
         fs::create_symlink(elsewhere, path);
       },
       [](TeamFile&) {}, true},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, such as a link or another mode, so each case starts from
    // a freshly saved regular file.
    fs::remove(path);
    save_team(*f.teams, kStoreTeamId, store_file(kStoreTeamId));
    c.before();
    const ino_t inode = store_inode(path);
    // The same step is run on a separate copy to work out what the file should hold afterwards.
    TeamFile expected = store_file(kStoreTeamId);
    c.step(expected);
    with_team_lock(*f.teams, kStoreTeamId, c.step);
    EXPECT_EQ(store_inode(path) != inode, c.written) << c.name;
    if (c.written) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.name;
      EXPECT_EQ(read_file(path), write_team_file(expected)) << c.name;
      EXPECT_EQ(testing::mode_of(path), 0600u) << c.name;
    } else {
      EXPECT_EQ(read_file(path), saved) << c.name;
    }
  }
  EXPECT_EQ(read_file(elsewhere), saved);  // a link is replaced, not written through
}

TEST(TeamStore, AFailedStepLeavesTheFileAndTheLockFree) {
  StoreFixture f;
  save_team(*f.teams, kStoreTeamId, store_file(kStoreTeamId));
  const std::string before = read_file(team_file_path(*f.teams, kStoreTeamId));
  EXPECT_EQ(error_of([&] {
              // The name is changed before the throw, so the unchanged file shows that saving
              // happens only once the step has returned.
              with_team_lock(*f.teams, kStoreTeamId, [](TeamFile& file) {
                file.log.team = "lost";
                throw Error("refused");
              });
            }),
            "refused");
  EXPECT_EQ(read_file(team_file_path(*f.teams, kStoreTeamId)), before);
  // Also shows that the lock was let go by the exception; otherwise this call would end with the
  // busy error. The step's own result is passed through.
  const int result = with_team_lock(*f.teams, kStoreTeamId, [](TeamFile&) { return 7; });
  EXPECT_EQ(result, 7);
  // No error in gives no error out, so a caller can pass on an optional problem without testing it
  // first.
  EXPECT_EQ(cant_use_error(std::nullopt, "/x"), std::nullopt);
  EXPECT_EQ(cant_use_error(std::string("Permission denied (os error 13)"), "/x")->chain_text(),
            "can't use /x: Permission denied (os error 13)");
}

}  // namespace
}  // namespace qb::team
