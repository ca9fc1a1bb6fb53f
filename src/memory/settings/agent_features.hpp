// The agent feature switches (their names and descriptions are AgentFeature's word table): reading
// the names users type, the list shown to them and saving to the memory's .env file. The MCP tools
// each switch hides are named in the tool table (cli/mcp/catalogue.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/settings/config.hpp"

namespace qb::memory::settings {

// Trimmed, lower-cased, "-" read as "_"; fails "unknown agent feature `{}` (one of: ...)".
AgentFeature parse_agent_feature(std::string_view text);
// {"description","key","name","on"} for one feature.
nlohmann::json agent_feature_entry(AgentFeature f, uint16_t features_off);
// The ten entries in bit order.
nlohmann::json agent_features_list(uint16_t features_off);
// (setting name, "on"/"off") per switch, same order.
std::vector<std::pair<std::string, std::string>> agent_switch_pairs(
    const std::vector<std::pair<AgentFeature, bool>>& switches);
// Saves the switches as QB_AGENT_<FEATURE>=on|off lines; a missing file starts as the template.
void save_agent_features(const std::filesystem::path& env_path,
                         const std::vector<std::pair<AgentFeature, bool>>& switches);

}  // namespace qb::memory::settings
