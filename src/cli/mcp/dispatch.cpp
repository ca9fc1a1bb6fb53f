#include "cli/mcp/dispatch.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/notify.hpp"
#include "cli/commands/team_endpoint.hpp"
#include "cli/mcp/arguments.hpp"
#include "cli/mcp/goal_tools.hpp"
#include "cli/mcp/memory_tools.hpp"
#include "cli/mcp/remote_browser.hpp"
#include "cli/mcp/web_test_tool.hpp"
#include "library/commands.hpp"
#include "memory/settings/agent_features.hpp"
#include "platform/error.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::cli::mcp {

namespace {

using nlohmann::json;
using Handler = json (*)(McpServer&, const json&);

json library_tool(std::string_view name, const json& args) {
  // The library reads and checks its own arguments.
  return library::library_command(name, args, commands::collection_rights());
}

json notify_user_tool(McpServer&, const json& args) {
  const std::optional<std::string> title = optional_text(args, "title");
  const std::string message = required_text(args, "message");
  return commands::send_notification(title, message);
}

constexpr std::array<std::pair<std::string_view, Handler>, 18> kTools = {{
    {"create_goal", create_goal_tool},
    {"plan_goal", plan_goal_tool},
    {"list_goals", list_goals_tool},
    {"get_next_task", get_next_task_tool},
    {"get_task", get_task_tool},
    {"set_task_status", set_task_status_tool},
    {"complete_task", complete_task_tool},
    {"add_pattern", add_pattern_tool},
    {"search_patterns", search_patterns_tool},
    {"memory_record", memory_record_tool},
    {"memory_search", memory_search_tool},
    {"prior_work", prior_work_tool},
    {"run_web_test", run_web_test_tool},
    {"library_search", [](McpServer&, const json& args) { return library_tool("library_search", args); }},
    {"library_read", [](McpServer&, const json& args) { return library_tool("library_read", args); }},
    {"library_list", [](McpServer&, const json& args) { return library_tool("library_list", args); }},
    {"remote_browser", remote_browser_tool},
    {"notify_user", notify_user_tool},
}};

}  // namespace

ToolOutcome call_tool(McpServer& server, std::string_view name, const json& args) {
  try {
    if (auto feature = memory::settings::tool_feature(name)) {
      if (server.disabled_features() & memory::settings::feature_bit(*feature))
        fail("`{}` is turned off in Quillbarrow (turn it on with `qb agent on {}`)", name, word(*feature));
    }
    for (const auto& [tool, handler] : kTools)
      if (tool == name) return handler(server, args);
    return UnknownTool{std::string(name)};
  } catch (const std::exception& e) {
    return ToolFailure{chain_text(e)};
  }
}

}  // namespace qb::cli::mcp
