// `run_web_test`: the web test runner for agents, with the same target rules as `qb test`.
#pragma once

#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"

namespace qb::cli::mcp {

// {"passed", "runs"}: passed when every run passed (also with none).
nlohmann::json run_web_test_tool(McpServer& server, const nlohmann::json& args);

}  // namespace qb::cli::mcp
