// Why ssh stopped, from the tail of its error output.
#include <gtest/gtest.h>

#include "browser_link/ssh_tunnel.hpp"

namespace qb::browser_link {
namespace {

TEST(SshExit, DescribesTheLastTwoPlainLines) {
  const std::string hint =
      " (ssh can't sign in without a prompt: check your key, or for a dev desktop run ssh-add)";
  struct Case {
    std::vector<std::string> tail;
    std::optional<int> code;
    std::string text;
  };
  const Case cases[] = {
      {{}, 255, "ssh stopped (exit 255)"},
      {{"debug1: a", "debug3: b", "  ", ""}, -1, "ssh stopped (exit -1)"},
      {{"debug1: a"}, std::nullopt, "ssh stopped (exit ?)"},
      {{"one", "debug1: x", " two ", "three"}, 1, "two three"},
      {{"only"}, 1, "only"},
      // "debug" is looked for before trimming, and with its case.
      {{" debug1: kept", "Debug: kept too"}, 1, "debug1: kept Debug: kept too"},
      {{"a", "me@h: Permission denied (publickey)."}, 255, "a me@h: Permission denied (publickey)." + hint},
      {{"permission denied"}, 255, "permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_ssh_exit(c.tail, c.code), c.text);
}

}  // namespace
}  // namespace qb::browser_link
