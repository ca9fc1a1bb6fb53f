// Leaving a value to the exit: in a process that ends with its command the value is taken and
// never destroyed, not even by the clean-up at exit; in any other process it stays with its
// owner, who destroys it as usual.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "platform/proc/exit_soon.hpp"

namespace qb {
namespace {

// Ends the process with status 3 when the value it owns is destroyed.
struct EndsWhenDestroyed {
  bool owns = true;
  EndsWhenDestroyed() = default;
  EndsWhenDestroyed(EndsWhenDestroyed&& other) noexcept { other.owns = false; }
  ~EndsWhenDestroyed() {
    if (owns && destroying_ends) std::_Exit(3);
  }
  static inline bool destroying_ends = false;
};

TEST(ExitSoon, AProcessThatRunsOnKeepsTheValueWithItsOwner) {
  ASSERT_FALSE(exits_after_command());
  EndsWhenDestroyed value;
  leave_to_exit(std::move(value));
  EXPECT_TRUE(value.owns);
}

TEST(ExitSoonDeathTest, AShortCommandLeavesTheValueToTheExit) {
  EXPECT_EXIT(
      {
        will_exit_after_command();
        EndsWhenDestroyed::destroying_ends = true;
        {
          EndsWhenDestroyed value;
          leave_to_exit(std::move(value));
          if (value.owns) std::_Exit(2);
        }
        std::exit(0);  // runs the clean-up at exit: the value kept must not be destroyed there either
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qb
