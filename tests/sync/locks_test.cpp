// The two locks of a device sync: the store's asynchronous mutex (order, time limit, a cancelled
// wait) and the sync lock file against other processes (held by util-linux flock).
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async/timeout.hpp"
#include "sync/async_mutex.hpp"
#include "sync/sync_lock.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Loop;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, WaitersInOrderWithLimitsAndCancellation) {
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    EXPECT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    std::vector<std::string> order;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = [&](std::string name) -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      order.push_back(name);
      co_await sleep_for(10ms);
    };
    asio::co_spawn(ex, waiter("a"), asio::detached);
    asio::co_spawn(ex, waiter("b"), asio::detached);
    // A wait with a limit that passes gives nothing and leaves the queue as it was.
    auto start = Clock::now();
    EXPECT_FALSE(co_await mutex.lock_within(100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    // A wait cut short by a time limit around it leaves the queue too.
    std::string cut = co_await testing::awaited_error_of(async::with_timeout(mutex.lock(), 50ms, "cut"));
    EXPECT_EQ(cut, "cut");
    asio::co_spawn(ex, waiter("c"), asio::detached);
    first->release();
    auto last = co_await mutex.lock_within(5s);
    EXPECT_TRUE(last);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  });
}

// A process holding the lock file for `seconds` (util-linux flock).
struct OtherHolder {
  pid_t pid = -1;
  OtherHolder(const std::filesystem::path& lock, int seconds) {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("flock", "flock", "-x", lock.c_str(), "sleep", std::to_string(seconds).c_str(), nullptr);
      ::_exit(127);
    }
    // Until it holds the lock.
    for (int i = 0; i < 200 && LockFile::try_lock(lock).has_value(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~OtherHolder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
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
      OtherHolder other(sync_lock_path(replica_path), 2);
      start = Clock::now();
      SyncGuard guard = co_await acquire_sync_lock(replica_path, loop.work());
      auto waited = Clock::now() - start;
      EXPECT_GT(waited, 1500ms);
      EXPECT_LT(waited, 2800ms);
    }
    {
      OtherHolder other(sync_lock_path(replica_path), 30);
      start = Clock::now();
      std::string error = co_await testing::awaited_error_of(acquire_sync_lock(replica_path, loop.work()));
      auto waited = Clock::now() - start;
      EXPECT_EQ(error, "another qb process is syncing");
      EXPECT_GE(waited, 5000ms);
      EXPECT_LT(waited, 5300ms);
    }
  });
}

TEST(SyncLock, DamagedReplicaIsReportedWithTheLockLetGo) {
  qb::testing::TempDir dir;
  auto replica_path = dir.path() / "replica.automerge";
  qb::testing::write_file(replica_path, "not a document");
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    std::string error = co_await testing::awaited_error_of(acquire_sync_lock(replica_path, loop.work()));
    EXPECT_EQ(error.rfind("loading " + replica_path.string() + ": ", 0), 0u) << error;
    EXPECT_TRUE(LockFile::try_lock(sync_lock_path(replica_path)).has_value());
    EXPECT_EQ(qb::testing::read_file(replica_path), "not a document");
  });
}

}  // namespace
}  // namespace qb::sync
