/*
 * Checks that a process stat line splits into a name, which may itself hold parentheses, and
 * blank-separated fields, or into nothing when no name is enclosed.
 */
#include "platform/proc/proc_stat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qb {
namespace {

TEST(ProcStat, NameToTheLastParenthesisThenTheFieldsFromState) {
  // A name with blanks and parentheses, a doubled blank and the line's end.
  const std::string line = "4242 (a (b) c) S  17 4242 4242 0 -1 4194560\n";
  const auto split = split_proc_stat(line);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->name, "a (b) c");
  EXPECT_EQ(split->fields, (std::vector<std::string_view>{"S", "17", "4242", "4242", "0", "-1", "4194560"}));
}

TEST(ProcStat, LinesWithoutANameGiveNothing) {
  // The last line has both parentheses but in the wrong order, so finding each is not enough.
  for (std::string_view line : {"", "4242 S 17", "4242 (open S 17", "4242 ) S (17"})
    EXPECT_FALSE(split_proc_stat(line)) << line;
  // Empty parentheses still give a result, with an empty name and no fields.
  const auto bare = split_proc_stat("1 ()");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "");
  EXPECT_TRUE(bare->fields.empty());
}

}  // namespace
}  // namespace qb
