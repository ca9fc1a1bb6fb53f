#include "cli/mcp/dispatch.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "cli/mcp/goal_tools.hpp"
#include "memory/settings/agent_features.hpp"
#include "platform/error.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::cli::mcp {

namespace {

using nlohmann::json;
using Handler = json (*)(McpServer&, const json&);

constexpr std::array<std::pair<std::string_view, Handler>, 9> kGoalTools = {{
    {"create_goal", create_goal_tool},
    {"plan_goal", plan_goal_tool},
    {"list_goals", list_goals_tool},
    {"get_next_task", get_next_task_tool},
    {"get_task", get_task_tool},
    {"set_task_status", set_task_status_tool},
    {"complete_task", complete_task_tool},
    {"add_pattern", add_pattern_tool},
    {"search_patterns", search_patterns_tool},
}};

// Listed so agents see them, but their subsystems are not in this build yet.
constexpr std::array<std::string_view, 9> kToolsNotBuilt = {
    "run_web_test", "memory_record", "memory_search", "prior_work",   "library_search",
    "library_read", "library_list",  "remote_browser", "notify_user"};

}  // namespace

ToolOutcome call_tool(McpServer& server, std::string_view name, const json& args) {
  try {
    if (auto feature = memory::settings::tool_feature(name)) {
      if (server.disabled_features() & memory::settings::feature_bit(*feature))
        fail("`{}` is turned off in Quillbarrow (turn it on with `qb agent on {}`)", name, word(*feature));
    }
    for (const auto& [tool, handler] : kGoalTools)
      if (tool == name) return handler(server, args);
    for (std::string_view tool : kToolsNotBuilt)
      if (tool == name) fail("{} is not available yet: its subsystem is not built", name);
    return UnknownTool{std::string(name)};
  } catch (const std::exception& e) {
    return ToolFailure{chain_text(e)};
  }
}

}  // namespace qb::cli::mcp
