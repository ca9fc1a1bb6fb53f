#include "desktop/run_with_limit.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

using LimitClock = std::chrono::steady_clock;

SpawnOptions shell_program(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// Whether the process runs (a zombie left to a parent that does not reap it does not).
bool process_runs(pid_t pid) {
  std::string stat;
  try {
    stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

double seconds_since(LimitClock::time_point start) {
  return std::chrono::duration<double>(LimitClock::now() - start).count();
}

TEST(RunWithLimit, CollectsBothOutputsAndTheExitCode) {
  auto output = run_with_limit(shell_program("printf 'out\\n'; printf 'err' >&2; read x; exit 3"), 10);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "out\n");
  EXPECT_EQ(output->err, "err");
  EXPECT_EQ(output->exit_code, 3u);  // standard input is the null device: `read` does not wait
  EXPECT_FALSE(output->success());

  auto killed = run_with_limit(shell_program("kill -TERM $$"), 10);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 128u + SIGTERM);
}

TEST(RunWithLimit, MissingProgramAndTimeOutGiveNothing) {
  SpawnOptions missing;
  missing.argv = {"qb-no-such-program-here"};
  EXPECT_FALSE(run_with_limit(missing, 5));

  testing::TempDir dir;
  auto start = LimitClock::now();
  // The hung program and what it started are killed with their group at the limit.
  EXPECT_FALSE(run_with_limit(shell_program("sleep 60 & echo $! > '" + (dir / "pid").string() + "'; wait"), 1));
  EXPECT_LT(seconds_since(start), 4.0);
  pid_t grandchild = std::stoi(testing::read_file(dir / "pid"));
  // Killed with its group: gone once the signal has taken it.
  EXPECT_TRUE(testing::poll_until([&] { return !process_runs(grandchild); }, std::chrono::seconds(2)));
  EXPECT_FALSE(process_runs(grandchild));
}

// The program ends at once but leaves a child holding its output open: the call returns at the
// limit with what was read, and the child does not outlive it.
TEST(RunWithLimit, NeverWaitsPastTheLimitOnAGrandchildsPipes) {
  testing::TempDir dir;
  auto start = LimitClock::now();
  auto output = run_with_limit(shell_program("sleep 60 & echo $! > '" + (dir / "pid").string() + "'; echo done"), 2);
  double took = seconds_since(start);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "done\n");
  EXPECT_EQ(output->exit_code, 0u);
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 5.0);
  pid_t grandchild = std::stoi(testing::read_file(dir / "pid"));
  // Killed with its group: gone once the signal has taken it.
  EXPECT_TRUE(testing::poll_until([&] { return !process_runs(grandchild); }, std::chrono::seconds(2)));
  EXPECT_FALSE(process_runs(grandchild));
}

}  // namespace
}  // namespace qb::desktop
