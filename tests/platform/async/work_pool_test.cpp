// The work pool: every part runs once with workers helping the caller, errors reach the caller,
// nested calls and a busy pool never stall, workers start as parts need them, task groups, the
// process's pool in a forked child that exits normally, and the processors it is sized by.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/processors.hpp"
#include "platform/async/work_pool.hpp"
#include "testing/poll.hpp"

namespace qb::async {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for `flag`; false when it never came.
bool wait_for(const std::atomic<bool>& flag) {
  return qb::testing::poll_until([&] { return flag.load(); }, 10s, 1ms);
}

TEST(WorkPool, EveryPartRunsOnceWithWorkersHelping) {
  WorkPool pool(3);
  // Part 0 waits until another thread runs part 1: only a worker can, while the caller waits.
  std::atomic<bool> second_started{false};
  std::vector<std::atomic<int>> runs(1000);
  std::mutex ids_lock;
  std::set<std::thread::id> ids;
  pool.run(runs.size(), [&](std::size_t i) {
    if (i == 1) second_started = true;
    if (i == 0) {
      EXPECT_TRUE(wait_for(second_started));
    }
    ++runs[i];
    std::lock_guard<std::mutex> lock(ids_lock);
    ids.insert(std::this_thread::get_id());
  });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
  EXPECT_GE(ids.size(), 2u);
  EXPECT_LE(ids.size(), 4u);
}

TEST(WorkPool, WithoutWorkersTheCallerRunsEverything) {
  for (std::size_t threads : {0u, 2u}) {
    WorkPool pool(threads);
    if (threads) pool.close();  // a closed pool behaves as one without workers
    std::vector<std::size_t> order;
    const auto caller = std::this_thread::get_id();
    pool.run(5, [&](std::size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << threads;
  }
}

TEST(WorkPool, TheFirstErrorReachesTheCallerAfterRunningPartsEnd) {
  // One worker: parts 0 and 1 run on the two threads, the failure comes while part 1 runs.
  WorkPool pool(1);
  std::atomic<int> finished{0}, started{0};
  std::atomic<bool> slow_running{false};
  try {
    pool.run(200, [&](std::size_t i) {
      ++started;
      if (i == 1) {
        slow_running = true;
        std::this_thread::sleep_for(100ms);  // a slow part, still running when part 0 fails
        ++finished;
        return;
      }
      if (i == 0) {
        EXPECT_TRUE(wait_for(slow_running));
        throw std::runtime_error("part 0 failed");
      }
      ++finished;
    });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 0 failed");
  }
  // The slow part had finished before run returned; no later part started.
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(started.load(), 2);
}

TEST(WorkPool, NestedCallsFinishWhileWorkersAreBusy) {
  WorkPool pool(1);
  std::atomic<int> inner{0};
  pool.run(4, [&](std::size_t) {
    // Every thread of the pool is inside an outer part here at some point.
    pool.run(3, [&](std::size_t) { ++inner; });
  });
  EXPECT_EQ(inner.load(), 12);
}

TEST(WorkPool, ConcurrentCallersEachGetTheirOwnParts) {
  WorkPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> seen(16, 0);
        pool.run(seen.size(), [&](std::size_t i) { seen[i] += c + 1; });
        for (int v : seen)
          if (v != c + 1) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TaskGroup, WorkersTakeTasksWhileTheCallerGoesOn) {
  WorkPool pool(2);
  TaskGroup group(pool);
  std::atomic<bool> taken{false};
  std::atomic<int> ran{0};
  group.spawn([&] {
    taken = true;
    ++ran;
  });
  EXPECT_TRUE(wait_for(taken));  // a worker started it; the caller has not waited yet
  for (int i = 0; i < 50; ++i) group.spawn([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran.load(), 51);
  // Usable again after a wait.
  group.spawn([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran.load(), 52);
}

TEST(TaskGroup, ErrorsAndDroppedTasks) {
  WorkPool none(0);
  {
    TaskGroup group(none);
    int ran = 0;
    group.spawn([&] { ++ran; });
    group.spawn([] { throw std::runtime_error("task failed"); });
    group.spawn([&] { ++ran; });
    EXPECT_THROW(group.wait(), std::runtime_error);
    EXPECT_EQ(ran, 1);  // the task after the failure was skipped
  }
  {
    int ran = 0;
    {
      TaskGroup group(none);
      group.spawn([&] { ++ran; });
    }  // destroyed without wait: not started, so dropped
    EXPECT_EQ(ran, 0);
  }
  // A running task is waited for by the destructor.
  WorkPool pool(1);
  std::atomic<bool> started{false}, finished{false};
  {
    TaskGroup group(pool);
    group.spawn([&] {
      started = true;
      std::this_thread::sleep_for(50ms);  // a task that takes a while: the destructor waits it out
      finished = true;
    });
    ASSERT_TRUE(wait_for(started));
  }
  EXPECT_TRUE(finished);
}

TEST(PrepareAndConsume, ConsumesEachPartInOrderOnceItIsPrepared) {
  for (std::size_t threads : {0, 3}) {
    WorkPool pool(threads);
    std::vector<std::atomic<int>> prepared(300);
    std::vector<std::size_t> consumed;
    std::atomic<bool> late_part_prepared{false};
    prepare_and_consume(
        prepared.size(),
        [&](std::size_t p) {
          ++prepared[p];
          if (p == 299) late_part_prepared = true;
        },
        [&](std::size_t p) {
          EXPECT_EQ(prepared[p].load(), 1) << p;
          // With workers, the parts ahead are prepared while the caller consumes.
          if (threads > 0 && p == 0) {
            EXPECT_TRUE(wait_for(late_part_prepared));
          }
          consumed.push_back(p);
        },
        pool);
    std::vector<std::size_t> all(prepared.size());
    for (std::size_t p = 0; p < all.size(); ++p) all[p] = p;
    EXPECT_EQ(consumed, all) << threads;
    for (const auto& count : prepared) EXPECT_EQ(count.load(), 1);
  }
  prepare_and_consume(0, [](std::size_t) { FAIL(); }, [](std::size_t) { FAIL(); });
}

// The one worker holds part 1 until the last part is prepared: only a caller that prepares the
// parts no worker has started, instead of sleeping until part 1 is ready, gets there.
TEST(PrepareAndConsume, TheCallerPreparesLaterPartsWhileAWorkerHoldsTheNext) {
  WorkPool pool(1);
  constexpr std::size_t kParts = 20;
  std::atomic<bool> worker_has_part_1{false};
  std::atomic<bool> last_part_prepared{false};
  std::atomic<bool> part_1_saw_last{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> prepared_by(kParts);
  std::vector<std::size_t> consumed;
  prepare_and_consume(
      kParts,
      [&](std::size_t p) {
        prepared_by[p] = std::this_thread::get_id();
        if (p == 0) {
          ASSERT_TRUE(wait_for(worker_has_part_1));
        }
        if (p == 1) {
          worker_has_part_1 = true;
          part_1_saw_last = wait_for(last_part_prepared);
        }
        if (p == kParts - 1) last_part_prepared = true;
      },
      [&](std::size_t p) { consumed.push_back(p); }, pool);
  EXPECT_TRUE(part_1_saw_last);
  EXPECT_NE(prepared_by[1], caller);
  for (std::size_t p = 2; p < kParts; ++p) EXPECT_EQ(prepared_by[p], caller) << p;
  std::vector<std::size_t> all(kParts);
  for (std::size_t p = 0; p < kParts; ++p) all[p] = p;
  EXPECT_EQ(consumed, all);
}

TEST(PrepareAndConsume, AnErrorEndsTheConsumingAtItsPart) {
  WorkPool pool(2);
  for (bool in_prepare : {true, false}) {
    std::vector<std::size_t> consumed;
    auto fail_at_5 = [&](std::size_t p, bool here) {
      if (p == 5 && here) throw std::runtime_error("part 5 failed");
    };
    try {
      prepare_and_consume(
          40, [&](std::size_t p) { fail_at_5(p, in_prepare); },
          [&](std::size_t p) {
            fail_at_5(p, !in_prepare);
            consumed.push_back(p);
          },
          pool);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "part 5 failed");
    }
    EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << in_prepare;
  }
}

// The threads this process runs now.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Work of few parts starts few workers; more parts start more, up to the pool's size.
TEST(WorkPool, StartsOnlyTheWorkersItsPartsCanUse) {
  WorkPool pool(8);
  const std::size_t before = process_threads();
  const auto nothing = [](std::size_t) {};
  pool.run(1, nothing);
  EXPECT_EQ(process_threads(), before);  // the caller's part alone
  pool.run(2, nothing);
  EXPECT_EQ(process_threads(), before + 1);
  pool.run(4, nothing);
  EXPECT_EQ(process_threads(), before + 3);
  pool.run(100, nothing);
  EXPECT_EQ(process_threads(), before + 8);
  pool.close();
  EXPECT_EQ(process_threads(), before);
}

// The processors are those of the affinity mask: narrowed to one, the answer is one.
TEST(UsableProcessors, FollowTheAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&mask)));
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned narrowed = usable_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(narrowed, 1u);
}

// A child forked after the process's pool started has none of its workers: it starts its own,
// and a normal exit (static destructors join the workers) ends promptly with status 0.
TEST(WorkPool, SharedPoolInAForkedChildThatExits) {
  std::atomic<int> sum{0};
  WorkPool::shared().run(8, [&](std::size_t i) { sum += static_cast<int>(i); });
  ASSERT_EQ(sum.load(), 28);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> child_sum{0};
    std::atomic<bool> second{false};
    WorkPool::shared().run(8, [&](std::size_t i) {
      if (i == 1) second = true;
      if (i == 0 && WorkPool::shared().threads() > 0 && !wait_for(second)) std::_Exit(3);
      child_sum += static_cast<int>(i);
    });
    std::exit(child_sum == 28 ? 0 : 2);
  }
  int status = 0;
  if (!qb::testing::poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not exit";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qb::async
