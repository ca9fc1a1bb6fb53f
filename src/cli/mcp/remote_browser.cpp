#include "cli/mcp/remote_browser.hpp"

#include "platform/error.hpp"

namespace qb::cli::mcp {

nlohmann::json remote_browser_tool(McpServer&, const nlohmann::json&) {
  fail("remote_browser is not available yet: the browser link is not built");
}

}  // namespace qb::cli::mcp
