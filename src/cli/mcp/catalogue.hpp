// The fixed list of the 18 MCP tools, one row each: the name, the description agents read to
// decide when to call it, the JSON Schema of its arguments, its handler and the agent feature
// switch that hides it. Checking arguments is each handler's work.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/settings/config.hpp"

namespace qb::cli::mcp {

struct McpServer;

// The properties of a tool's arguments and the names it requires.
struct ToolArguments {
  nlohmann::json properties;
  std::vector<std::string_view> required;
};

struct McpTool {
  std::string_view description;
  ToolArguments (*arguments)();
  nlohmann::json (*run)(McpServer& server, const nlohmann::json& args);
  std::optional<memory::settings::AgentFeature> feature;  // the switch that hides it, if any
  bool always_loaded = false;  // else marked for the agent to load only when it looks for it
};

// The tool named exactly `name`; nullptr for none.
const McpTool* find_tool(std::string_view name);

// {"name","description","inputSchema"} of one tool; the schema is an object schema that refuses
// other properties.
nlohmann::json tool_definition(std::string_view name, std::string_view description, nlohmann::json properties,
                               std::vector<std::string_view> required);
// {"type":"string","description":"{thing} id, e.g. k3x9qa"}.
nlohmann::json id_property(std::string_view thing);

// All 18 entries in their fixed order, whatever the feature switches say.
std::vector<nlohmann::json> tool_catalogue();
// The entries whose feature is on, each but the two memory tools marked not to be always loaded.
nlohmann::json listed_tools(uint16_t features_off);

// The feature that gates an MCP tool, if any.
std::optional<memory::settings::AgentFeature> tool_feature(std::string_view tool);
bool tool_enabled(uint16_t features_off, std::string_view tool);

}  // namespace qb::cli::mcp
