// The fixed list of the 18 MCP tools: names, the descriptions agents read to decide when to call
// them, and the JSON Schemas of their arguments. Checking arguments is the dispatch's work.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb::cli::mcp {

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

}  // namespace qb::cli::mcp
