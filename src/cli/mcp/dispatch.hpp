// One `tools/call`: the feature check, the exact name match, and the tool's own handler.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"

namespace qb::cli::mcp {

struct UnknownTool {
  std::string name;
};
struct ToolFailure {
  std::string text;  // the error's whole chain, joined by ": "
};
using ToolOutcome = std::variant<nlohmann::json, ToolFailure, UnknownTool>;

// Every input, however malformed, yields one outcome; `args` is always an object.
ToolOutcome call_tool(McpServer& server, std::string_view name, const nlohmann::json& args);

}  // namespace qb::cli::mcp
