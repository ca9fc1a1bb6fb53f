// The catalogue's tools: permission grading knows them by name (its list is the catalogue's), and
// each agent feature switch hides its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/mcp/catalogue.hpp"
#include "session/grading/own_mcp_tools.hpp"

namespace qb::cli::mcp {
namespace {

using memory::settings::AgentFeature;
using memory::settings::feature_bit;

TEST(OwnMcpTools, GradingListsTheCataloguesTools) {
  std::vector<std::string> catalogue, graded;
  for (const auto& tool : tool_catalogue()) catalogue.push_back(tool["name"].get<std::string>());
  for (std::string_view name : session::grading::kOwnMcpTools) graded.emplace_back(name);
  // Comparing vectors makes order and duplicates count: a tool added to the catalogue has to be
  // added to the grading list at the same position.
  EXPECT_EQ(graded, catalogue);
}

TEST(AgentFeatures, ToolGates) {
  // The mask holds the features that are switched off, so a set bit hides that feature's tools and
  // 0 hides none.
  uint16_t goals_off = feature_bit(AgentFeature::goals);
  EXPECT_FALSE(tool_enabled(goals_off, "get_task"));
  EXPECT_TRUE(tool_enabled(goals_off, "notify_user"));
  EXPECT_TRUE(tool_enabled(goals_off, "memory_search"));
  EXPECT_FALSE(tool_enabled(feature_bit(AgentFeature::memory_tools), "prior_work"));
  EXPECT_FALSE(tool_enabled(feature_bit(AgentFeature::web_tests), "remote_browser"));
  // The gate only answers whether a name is switched off. A name in the wrong case passes it, and
  // has to be refused as unknown elsewhere.
  EXPECT_TRUE(tool_enabled(0, "Get_Task"));
  for (auto tool : {"create_goal", "search_patterns", "library_list", "run_web_test", "memory_record"})
    EXPECT_TRUE(tool_enabled(0, tool)) << tool;
  EXPECT_EQ(tool_feature("library_read"), AgentFeature::library);
  // A tool that belongs to no feature has no bit that could hide it.
  EXPECT_EQ(tool_feature("notify_user"), std::nullopt);
}

}  // namespace
}  // namespace qb::cli::mcp
