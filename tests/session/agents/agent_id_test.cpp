// The one check of ids that agents hand us before they become part of a file name.
#include <gtest/gtest.h>

#include "session/model/agent_id.hpp"

namespace qb::session::model {
namespace {

TEST(AgentId, RefusesWhatCouldNameAnotherFile) {
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {
      {"0b6f3c52-1e0a-4f7e-9d3a-2c1b5e6f7a8b", true},
      {"abc", true},
      {"a.b", true},              // a single dot is an ordinary character
      {"name with spaces", true},  // not a path matter; the lookup just finds nothing
      {"", false},
      {"/", false},
      {"a/b", false},
      {"../x", false},
      {"..", false},
      {"x..y", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_agent_id(c.id), c.safe) << c.id;
}

}  // namespace
}  // namespace qb::session::model
