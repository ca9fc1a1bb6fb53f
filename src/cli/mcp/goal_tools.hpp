// The coding agent's view of the task store, the planner and the learning loop: the nine goal,
// task and pattern tools. Each reads its arguments in a fixed order, so the first bad one is the
// one reported, and returns an object.
#pragma once

#include <nlohmann/json.hpp>

#include "cli/mcp/server.hpp"

namespace qb::cli::mcp {

nlohmann::json create_goal_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json plan_goal_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json list_goals_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json get_next_task_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json get_task_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json set_task_status_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json complete_task_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json add_pattern_tool(McpServer& server, const nlohmann::json& args);
nlohmann::json search_patterns_tool(McpServer& server, const nlohmann::json& args);

}  // namespace qb::cli::mcp
