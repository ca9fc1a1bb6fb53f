// The sync lock file against other processes (held by util-linux flock). The store's
// asynchronous mutex is checked with the async base (tests/platform/async).
#include <gtest/gtest.h>

#include "platform/async/timeout.hpp"
#include "sync/sync_lock.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Loop;
using Clock = std::chrono::steady_clock;

// A process holding the lock file (util-linux flock) until let_go() or its end, in a process group
// of its own: flock and the shell it starts both hold the lock, and the shell keeps the test's
// output open, so both end together.
struct OtherHolder {
  pid_t pid = -1;
  std::filesystem::path release;
  explicit OtherHolder(const std::filesystem::path& lock) : release(lock.string() + ".release") {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execlp("flock", "flock", "-x", lock.c_str(), "sh", "-c", "until [ -e \"$0\" ]; do sleep 0.01; done",
               release.c_str(), nullptr);
      ::_exit(127);
    }
    // Until it holds the lock.
    EXPECT_TRUE(qb::testing::poll_until([&] { return !LockFile::try_lock(lock).has_value(); }, 2s, 5ms));
  }
  void let_go() const { qb::testing::write_file(release, ""); }
  ~OtherHolder() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove(release, ec);
  }
};

TEST(SyncLock, TakesAFreeLockAtOnceAndWaitsForAnotherProcess) {
  qb::testing::TempDir dir;
  auto replica_path = dir.path() / "replica.automerge";
  EXPECT_EQ(sync_lock_path(replica_path), dir.path() / "replica.lock");
  crdt::Replica saved{crdt::fresh_document(), replica_path};
  core::replica::add_device(saved, "dev", "desk", now());
  crdt::save_replica(saved);
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    {
      SyncGuard guard = co_await acquire_sync_lock(replica_path, loop.work());
      EXPECT_LT(Clock::now() - start, 40ms);
      EXPECT_EQ(core::replica::list_devices(guard.replica).size(), 1u);  // the one on disk
      EXPECT_EQ(guard.stamp, stamp_of(replica_path));
      // Within one process a second taker waits like any other.
      std::string second = co_await testing::awaited_error_of(acquire_sync_lock(replica_path, loop.work(), 300ms));
      EXPECT_EQ(second, "another qb process is syncing");
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "replica.lock"));
    {
      // The other process lets go 400 ms after the wait began.
      OtherHolder other(sync_lock_path(replica_path));
      start = Clock::now();
      std::thread holder_ends([&] {
        std::this_thread::sleep_until(start + 400ms);
        other.let_go();
      });
      SyncGuard guard = co_await acquire_sync_lock(replica_path, loop.work());
      auto waited = Clock::now() - start;
      holder_ends.join();
      EXPECT_GT(waited, 400ms);
      EXPECT_LT(waited, 1700ms);
    }
    {
      // One that holds on: given up at the limit (5 s in use, 500 ms here).
      EXPECT_EQ(kSyncLockLimit, 5000ms);
      OtherHolder other(sync_lock_path(replica_path));
      start = Clock::now();
      std::string error = co_await testing::awaited_error_of(acquire_sync_lock(replica_path, loop.work(), 500ms));
      auto waited = Clock::now() - start;
      EXPECT_EQ(error, "another qb process is syncing");
      EXPECT_GE(waited, 500ms);
      EXPECT_LT(waited, 800ms);
    }
  });
}

// A replica that does not load is made again under the lock (its copy kept beside); one that
// cannot be read at all is reported, with the lock let go.
TEST(SyncLock, ADamagedReplicaIsMadeAgainUnderTheLockAndAnUnreadableOneReported) {
  qb::testing::TempDir dir;
  auto replica_path = dir.path() / "replica.automerge";
  qb::testing::write_file(replica_path, "not a document");
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    SyncGuard guard = co_await acquire_sync_lock(replica_path, loop.work());
    EXPECT_FALSE(LockFile::try_lock(sync_lock_path(replica_path)).has_value());
    EXPECT_EQ(guard.replica.doc.heads(), crdt::fresh_document().heads());
    EXPECT_NO_THROW(crdt::open_replica(replica_path));
    EXPECT_EQ(guard.stamp, stamp_of(replica_path));
    size_t kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("replica.automerge.damaged-", 0) == 0)
        kept += qb::testing::read_file(e.path()) == "not a document";
    EXPECT_EQ(kept, 1u);
  });
  std::filesystem::remove(replica_path);
  std::filesystem::create_directory(replica_path);
  loop.run([&]() -> asio::awaitable<void> {
    std::string error = co_await testing::awaited_error_of(acquire_sync_lock(replica_path, loop.work()));
    EXPECT_EQ(error.rfind("reading " + replica_path.string() + ": ", 0), 0u) << error;
    EXPECT_TRUE(LockFile::try_lock(sync_lock_path(replica_path)).has_value());
  });
}

}  // namespace
}  // namespace qb::sync
