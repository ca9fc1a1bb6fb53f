// Owned threads: every body runs and is joined, a thread the system refuses is an error with
// nothing run, and a group dropped by one of its own threads has another thread join that one.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"

namespace qb::async {
namespace {

using namespace std::chrono_literals;

constexpr auto kThreadPatience = 20s;  // generous: tests run many at a time

TEST(ThreadGroup, RunsEveryBodyJoinsThemAndPrintsAnEscapedError) {
  ThreadGroup group;
  std::atomic<int> ran{0};
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) group.spawn([&] { ++ran; });
  group.spawn([] { throw Error("boom"); });
  group.join_all();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "thread failed: boom\n");
  EXPECT_EQ(ran, 8);
  EXPECT_EQ(group.size(), 0u);
}

TEST(ThreadGroup, AThreadTheSystemRefusesIsAnErrorAndRunsNothing) {
  ThreadGroup group([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool ran = false;
  try {
    group.spawn([&] { ran = true; });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to spawn thread");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(group.size(), 0u);
}

// The group goes while its thread is still in its body: that thread cannot join itself, so a
// thread of the process's group waits for it, and joining the process's group joins both.
TEST(ThreadGroup, AGroupDroppedByItsOwnThreadHasAnotherThreadJoinIt) {
  auto group = std::make_shared<ThreadGroup>();
  std::promise<void> let_go;
  std::promise<void> dropped;
  std::atomic<bool> finished{false};
  group->spawn([holder = group, let_go = let_go.get_future().share(), &dropped, &finished]() mutable {
    let_go.wait();
    holder.reset();  // the last hold: the group is destroyed on this thread
    dropped.set_value();
    std::this_thread::yield();
    finished = true;
  });
  group.reset();
  let_go.set_value();
  ASSERT_EQ(dropped.get_future().wait_for(kThreadPatience), std::future_status::ready);
  EXPECT_TRUE(ThreadGroup::background().join_all(std::chrono::duration_cast<std::chrono::milliseconds>(kThreadPatience)));
  EXPECT_TRUE(finished);
  EXPECT_EQ(ThreadGroup::background().size(), 0u);
}

}  // namespace
}  // namespace qb::async
