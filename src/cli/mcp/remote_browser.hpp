// `remote_browser`: one tab of a browser elsewhere, reached over the browser link. The server
// keeps at most one open run (and its recording) between calls.
#pragma once

#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"

namespace qb::cli::mcp {

nlohmann::json remote_browser_tool(McpServer& server, const nlohmann::json& args);

}  // namespace qb::cli::mcp
