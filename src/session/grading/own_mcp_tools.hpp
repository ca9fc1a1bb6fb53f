// The tools Quillbarrow's own MCP server (`qb mcp`) offers: calls of these, under the server's
// name, are Quillbarrow's own; any other name under that server is a tool it does not have.
#pragma once

#include <array>
#include <string_view>

namespace qb::session::grading {

inline constexpr std::array<std::string_view, 18> kOwnMcpTools = {
    "create_goal",   "plan_goal",      "list_goals",    "get_next_task", "get_task",      "set_task_status",
    "complete_task", "add_pattern",    "run_web_test",  "search_patterns", "memory_record", "memory_search",
    "prior_work",    "library_search", "library_read",  "library_list",  "remote_browser", "notify_user"};

constexpr bool is_own_mcp_tool(std::string_view tool) {
  for (std::string_view t : kOwnMcpTools)
    if (t == tool) return true;
  return false;
}

}  // namespace qb::session::grading
