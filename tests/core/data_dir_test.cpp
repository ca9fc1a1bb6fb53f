// The data folder, the legacy folder move and the legacy database rename, with real files,
// real SQLite databases and other processes holding locks.
#include "core/data_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/config.hpp"
#include "core/store/store.hpp"
#include "core/telemetry.hpp"
#include "platform/error.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core {
namespace {
namespace fs = std::filesystem;
using qb::testing::mode_of;
using qb::testing::TempDir;

// Runs `argv` in the background until destroyed; waits until `ready` exists.
class Background {
 public:
  Background(std::vector<std::string> argv, const fs::path& ready) {
    pid_ = fork();
    if (pid_ == 0) {
      // The child leads a process group whose id is its own pid, so the destructor can reach the
      // programs it starts in turn, such as sh and sleep.
      setpgid(0, 0);
      // execvp needs a null-terminated array of writable pointers. They point into argv, which
      // stays alive in the child until the exec replaces it.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when the exec fails. _exit skips the exit handlers and output buffers copied
      // from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    // Without this wait a test could go on before the other process holds its lock or transaction.
    // It is an EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(qb::testing::poll_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)));
  }
  ~Background() {
    // The minus sign sends the signal to the whole group, so no sleep is left running after the
    // test.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Holds an exclusive flock on `lock` in another process (flock -o: only flock itself holds it,
// so the lock is gone once that one process has been reaped).
std::unique_ptr<Background> hold_lock(const fs::path& lock, const fs::path& ready) {
  // flock runs the shell command only once it has the lock, so the ready file proves that the lock
  // is held. The sleep limits the hold to 60 seconds, and a test must be done with it by then. The
  // caller owns the result, and destroying it frees the lock.
  return std::make_unique<Background>(
      std::vector<std::string>{"flock", "-o", lock.string(), "sh", "-c", "touch '" + ready.string() + "'; sleep 60"}, ready);
}

TEST(DataDir, EnvironmentChoosesTheFolder) {
  setenv("QUILLBARROW_HOME", "/q/home", 1);
  // Both variables are set, so the first check shows which one wins. The later steps take them
  // away one at a time until only HOME is left.
  setenv("WENDLEMOOR_HOME", "/w/home", 1);
  EXPECT_EQ(data_dir(), "/q/home");
  setenv("QUILLBARROW_HOME", "", 1);  // empty counts as unset
  EXPECT_EQ(data_dir(), "/w/home");
  unsetenv("WENDLEMOOR_HOME");
  TempDir home;
  // Copied into a string, because the pointer from getenv may no longer be valid after the setenv
  // below.
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(data_dir(), home / ".quillbarrow");
  EXPECT_EQ(default_store_path(), home / ".quillbarrow" / "quillbarrow.db");
  setenv("HOME", saved_home.c_str(), 1);
  unsetenv("QUILLBARROW_HOME");
}

TEST(LegacyHome, MovesOnceWithItsLock) {
  TempDir home;
  fs::create_directories(home / ".wendlemoor");
  qb::testing::write_file(home / ".wendlemoor" / "config.toml", "x");
  auto moved = move_legacy_home(home.path());
  EXPECT_EQ(moved.folder, home / ".quillbarrow");
  ASSERT_TRUE(moved.notice.has_value());
  EXPECT_EQ(*moved.notice, "moved " + (home / ".wendlemoor").string() + " to " + (home / ".quillbarrow").string() +
                               " (no link left at the old place: links to folders need Unix)");
  // symlink_status looks at the entry itself. A plain exists() follows links and would miss a
  // dangling one left at the old place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".wendlemoor")));
  EXPECT_EQ(qb::testing::read_file(home / ".quillbarrow" / "config.toml"), "x");
  EXPECT_TRUE(fs::exists(home / ".quillbarrow" / "app.lock"));  // the lock travels with the folder
  // Nothing left to move.
  EXPECT_FALSE(move_legacy_home(home.path()).notice.has_value());
}

TEST(LegacyHome, RefusedWhileAnotherProcessHoldsTheLock) {
  TempDir home;
  fs::create_directories(home / ".wendlemoor");
  {
    // The lock file lies inside the old folder, where a program running on that folder would hold
    // it. The block around the holder ends its life, so the call after it finds the lock free and
    // can move the folder.
    auto holder = hold_lock(home / ".wendlemoor" / "app.lock", home / "ready");
    auto result = move_legacy_home(home.path());
    // The old folder is returned, so the caller keeps working on the data that is in use instead
    // of starting an empty folder next to it.
    EXPECT_EQ(result.folder, home / ".wendlemoor");
    EXPECT_EQ(result.notice, "still using " + (home / ".wendlemoor").string() +
                                 " (Quillbarrow is running on it); it moves to " +
                                 (home / ".quillbarrow").string() + " on a later start");
    EXPECT_TRUE(fs::is_directory(home / ".wendlemoor"));
  }
  EXPECT_EQ(move_legacy_home(home.path()).folder, home / ".quillbarrow");
}

TEST(LegacyHome, AnythingAtTheNewPathWins) {
  // Neither kind is a usable data folder, yet both block the move. The dangling link is the harder
  // one, since a check that follows links would take the path for free.
  for (int kind = 0; kind < 2; ++kind) {
    TempDir home;
    fs::create_directories(home / ".wendlemoor");
    if (kind == 0) qb::testing::write_file(home / ".quillbarrow", "a file");
    else fs::create_symlink(home / "nowhere", home / ".quillbarrow");  // dangling link
    auto result = move_legacy_home(home.path());
    EXPECT_EQ(result.folder, home / ".quillbarrow");
    EXPECT_FALSE(result.notice.has_value());
    EXPECT_TRUE(fs::is_directory(home / ".wendlemoor"));
  }
}

TEST(DataDir, MovesOncePerProcessThroughTheCache) {
  TempDir home;
  fs::create_directories(home / ".wendlemoor");
  // Two calls in this process with the same home: one move, one notice.
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  // Either variable would decide the folder before HOME is looked at, and the move would not be
  // reached.
  unsetenv("QUILLBARROW_HOME");
  unsetenv("WENDLEMOOR_HOME");
  setenv("HOME", home.path().c_str(), 1);
  ::testing::internal::CaptureStderr();
  fs::path a = data_dir();
  fs::path b = data_dir();
  std::string err = ::testing::internal::GetCapturedStderr();
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(a, home / ".quillbarrow");
  EXPECT_EQ(b, a);
  // The captured text must equal one notice exactly, so a second one from the second call would
  // fail here.
  EXPECT_EQ(err, "Quillbarrow: moved " + (home / ".wendlemoor").string() + " to " + (home / ".quillbarrow").string() +
                     " (no link left at the old place: links to folders need Unix)\n");
}

// Sets the umask for one test and puts the old one back.
struct ScopedUmask {
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it has to be put back for the tests that follow.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(DataDir, ANewFolderIsPrivateAndAnExistingOneKeepsItsMode) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // the folder's mode before, when it exists
    mode_t after;
  };
  // Under umask 0277 a mkdir with mode 0700 would give 0700 & ~0277 = 0500, a folder its owner
  // cannot write to. The expected 0700 means that the umask must not have the last word. A folder
  // that exists keeps its mode, even when it is open to others.
  const Case cases[] = {
      {"new", 022, std::nullopt, 0700},
      {"new, open umask", 0, std::nullopt, 0700},
      {"new, umask without the owner's rights", 0277, std::nullopt, 0700},
      {"existing, open to all", 022, 0755, 0755},
      {"existing, group", 022, 0750, 0750},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fs::path folder = dir / "above" / "data";
    if (row.existing) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), *row.existing);
    }
    {
      ScopedUmask mask(row.umask);
      // With a trailing slash, parent_path() gives the data folder itself and not the one above
      // it. The slash checks that the last real folder is still the one made private.
      create_data_dir(folder.string() + "/");
    }
    EXPECT_EQ(mode_of(folder), row.after);
    // With umask 022 the folder above gets 0777 & ~022 = 0755.
    if (!row.existing) { EXPECT_EQ(mode_of(dir / "above"), 0777 & ~row.umask) << "folders above are made as usual"; }
  }
  TempDir dir;
  qb::testing::write_file(dir / "data", "a file");
  try {
    // A file at the path is an error that names it, and the message says which step failed.
    create_data_dir(dir / "data");
    ADD_FAILURE() << "made";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "creating " + (dir / "data").string());
    EXPECT_EQ(e.causes(), std::vector<std::string>{(dir / "data").string() + " is a file, not a folder"});
  }
}

TEST(DataDir, FoldersInsideTheDataFolderMakeItPrivate) {
  ScopedUmask mask(022);
  TempDir dir;
  qb::testing::ScopedEnv env;
  env.set("QUILLBARROW_HOME", (dir / "data").string());
  create_folders(dir / "data" / "memory" / "inner");
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  // Inner folders may keep the usual mode, since others cannot pass through the 0700 folder above
  // them.
  EXPECT_EQ(mode_of(dir / "data" / "memory"), 0755u);
  // Elsewhere (a memory home of its own, say) folders are made as usual.
  create_folders(dir / "elsewhere" / "memory");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
}

// Every writer that can be the first to need the data folder makes it private.
TEST(DataDir, EveryWriterMakesANewDataFolderPrivate) {
  ScopedUmask mask(022);
  const std::pair<const char*, std::function<void(const fs::path&)>> writers[] = {
      {"relay settings", [](const fs::path&) { save_relay_settings({"https://r.example"}, std::nullopt, std::nullopt); }},
      {"task store", [](const fs::path& data) { store::Store::open(store_path(data)); }},
      {"telemetry outbox", [](const fs::path& data) { append_event(data, TelemetryEvent::app_opened()); }},
      {"install id", [](const fs::path& data) { install_id(data); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    // A new folder for each writer, so that each one really is the first to need it.
    TempDir dir;
    fs::path data = dir / "data";
    qb::testing::ScopedEnv env;
    // The relay settings writer takes no folder and finds it through this variable, while the
    // other writers get the path as an argument.
    env.set("QUILLBARROW_HOME", data.string());
    write(data);
    EXPECT_EQ(mode_of(data), 0700u);
  }
}

TEST(LegacyHome, TheMovedFolderKeepsItsMode) {
  TempDir home;
  fs::create_directories(home / ".wendlemoor");
  ::chmod((home / ".wendlemoor").c_str(), 0755);
  EXPECT_EQ(move_legacy_home(home.path()).folder, home / ".quillbarrow");
  EXPECT_EQ(mode_of(home / ".quillbarrow"), 0755u);
}

// Writes a legacy store in WAL mode and leaves its WAL behind, as a crashed process would.
void make_legacy_db(const fs::path& db) {
  // With automatic checkpoints off, the table and its 50 rows stay in the -wal file. os._exit then
  // skips closing the connection, which would have copied them into the database and deleted the
  // WAL. Renaming the main file alone would therefore lose them.
  auto r = qb::testing::run_process(
      {"python3", "-c",
       "import sqlite3, os, sys\n"
       "c = sqlite3.connect(sys.argv[1])\n"
       "c.execute('PRAGMA journal_mode=WAL')\n"
       "c.execute('PRAGMA wal_autocheckpoint=0')\n"
       "c.execute('CREATE TABLE goals(id TEXT)')\n"
       "c.executemany('INSERT INTO goals VALUES (?)', [('g%d' % i,) for i in range(50)])\n"
       "c.commit()\n"
       "os._exit(0)\n",
       db.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(LegacyDb, RenamedAfterCheckpoint) {
  TempDir dir;
  make_legacy_db(dir / "wendlemoor.db");
  ASSERT_TRUE(fs::exists(dir / "wendlemoor.db-wal"));
  // Without a filled WAL this test could pass even if no checkpoint were made.
  ASSERT_GT(fs::file_size(dir / "wendlemoor.db-wal"), 0u);
  ::testing::internal::CaptureStderr();
  fs::path path = store_path(dir.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(path, dir / "quillbarrow.db");
  EXPECT_EQ(err, "Quillbarrow: renamed " + (dir / "wendlemoor.db").string() + " to " +
                     (dir / "quillbarrow.db").string() + "\n");
  for (const char* gone : {"wendlemoor.db", "wendlemoor.db-wal", "wendlemoor.db-shm", "quillbarrow.db-wal"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  // The rows were in the WAL before, so counting all 50 in the renamed file shows that the
  // checkpoint ran first.
  auto count = qb::testing::run_process({"sqlite3", path.string(), "SELECT count(*) FROM goals"});
  EXPECT_EQ(count.out, "50\n");
}

TEST(LegacyDb, NewFileWinsAndLegacyIsLeftAlone) {
  TempDir dir;
  make_legacy_db(dir / "wendlemoor.db");
  // The new file is empty on purpose: that it exists is what decides, not what it holds.
  qb::testing::write_file(dir / "quillbarrow.db", "");
  EXPECT_EQ(store_path(dir.path()), dir / "quillbarrow.db");
  EXPECT_TRUE(fs::exists(dir / "wendlemoor.db"));
}

TEST(LegacyDb, KeptWhileAppLockIsHeldElsewhere) {
  TempDir dir;
  make_legacy_db(dir / "wendlemoor.db");
  auto holder = hold_lock(dir / "app.lock", dir / "ready");
  ::testing::internal::CaptureStderr();
  // The legacy path is returned, so this process opens the same database as the holder of the
  // lock.
  EXPECT_EQ(store_path(dir.path()), dir / "wendlemoor.db");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the holder renames it itself
}

// app.lock is free here, unlike in the test above, so the open connection alone has to stop the
// rename. BEGIN takes no snapshot by itself; the SELECT does, and the ready file is made after it.
TEST(LegacyDb, KeptWhileAnotherConnectionReadsIt) {
  TempDir dir;
  make_legacy_db(dir / "wendlemoor.db");
  // Another process keeps a read transaction open, so the checkpoint cannot finish.
  Background reader({"python3", "-c",
                     "import sqlite3, sys, time\n"
                     "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                     "c.execute('BEGIN')\n"
                     "c.execute('SELECT count(*) FROM goals').fetchall()\n"
                     "open(sys.argv[2], 'w').close()\n"
                     "time.sleep(60)\n",
                     (dir / "wendlemoor.db").string(), (dir / "ready").string()},
                    dir / "ready");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store_path(dir.path()), dir / "wendlemoor.db");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quillbarrow: still using " + (dir / "wendlemoor.db").string() +
                " (could not rename it: another process has it open)\n");
  // The rename is all or nothing: the old database is still in place, and no second one has
  // appeared beside it.
  EXPECT_TRUE(fs::exists(dir / "wendlemoor.db"));
  EXPECT_FALSE(fs::exists(dir / "quillbarrow.db"));
}

}  // namespace
}  // namespace qb::core
