// Ending a child on a clean-up path: killed and reaped whatever its state, never a throw.
#include "platform/proc/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace qb {
namespace {

// Whether `pid` is no child of this process any more (reaped, so no zombie is left behind).
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ChildProcess, KillAndReapEndsARunningProgramAndLeavesNoZombie) {
  ChildProcess child = ChildProcess::spawn({.argv = {"sleep", "300"}});
  child.kill_and_reap();
  ASSERT_TRUE(child.status());
  EXPECT_EQ(child.status()->signal, SIGKILL);
  EXPECT_TRUE(reaped(child.pid()));
}

TEST(ChildProcess, KillAndReapOfAReapedProgramKeepsItsStatus) {
  ChildProcess child = ChildProcess::spawn({.argv = {"sh", "-c", "exit 3"}});
  EXPECT_EQ(child.wait().code, 3);
  child.kill_and_reap();
  child.kill_and_reap();
  ASSERT_TRUE(child.status());
  EXPECT_EQ(child.status()->code, 3);
  EXPECT_EQ(child.status()->signal, std::nullopt);
}

}  // namespace
}  // namespace qb
