// Helper programs run for what they print: within a time limit (the status of a program that
// ended, nothing for one killed at the limit) and to their end with both outputs collected.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/error.hpp"
#include "platform/proc/bounded_run.hpp"
#include "testing/errors.hpp"

namespace qb {
namespace {

SpawnOptions bounded_run_argv(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

TEST(RunCaptured, BothOutputsWholeAndTheStatus) {
  // More than a pipe holds on both sides at once: neither side may block the other.
  SpawnOptions options;
  options.argv = {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"};
  CapturedRun run = run_captured(options);
  EXPECT_EQ(run.out, std::string(300000, 'o'));
  EXPECT_EQ(run.err, std::string(200000, 'e'));
  EXPECT_EQ(run.status.code, 3);
  EXPECT_EQ(qb::testing::error_of([] { run_captured(bounded_run_argv({"/nonexistent/program"})); }),
            "could not start /nonexistent/program");
}

TEST(RunBounded, StatusOfAnEndedProgramOnly) {
  std::optional<BoundedOutput> ended = run_bounded(bounded_run_argv({"sh", "-c", "echo hi; exit 4"}),
                                                   std::chrono::seconds(10), 100);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->output, "hi\n");
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->status->code, 4);
  std::optional<BoundedOutput> killed =
      run_bounded(bounded_run_argv({"sleep", "10"}), std::chrono::milliseconds(200), 100);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->status, std::nullopt);
}

}  // namespace
}  // namespace qb
