// Permission grading knows the MCP server's own tools by name: its list is the catalogue's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/mcp/catalogue.hpp"
#include "session/grading/own_mcp_tools.hpp"

namespace qb::cli::mcp {
namespace {

TEST(OwnMcpTools, GradingListsTheCataloguesTools) {
  std::vector<std::string> catalogue, graded;
  for (const auto& tool : tool_catalogue()) catalogue.push_back(tool["name"].get<std::string>());
  for (std::string_view name : session::grading::kOwnMcpTools) graded.emplace_back(name);
  EXPECT_EQ(graded, catalogue);
}

}  // namespace
}  // namespace qb::cli::mcp
