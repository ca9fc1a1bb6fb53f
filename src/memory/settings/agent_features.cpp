#include "memory/settings/agent_features.hpp"

#include <fmt/format.h>

#include "memory/letters.hpp"
#include "memory/settings/env_file.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"

namespace qb::memory::settings {

AgentFeature parse_agent_feature(std::string_view text) {
  std::string name = lower_ascii(trim_white_space(text));
  for (char& c : name)
    if (c == '-') c = '_';
  if (auto f = from_word<AgentFeature>(name)) return *f;
  fail("unknown agent feature `{}` (one of: {})", name, fmt::join(words<AgentFeature>(), ", "));
}

nlohmann::json agent_feature_entry(AgentFeature f, uint16_t features_off) {
  return {{"description", word_help(f)},
          {"key", agent_feature_env(f)},
          {"name", word(f)},
          {"on", (features_off & feature_bit(f)) == 0}};
}

nlohmann::json agent_features_list(uint16_t features_off) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : enum_entries<AgentFeature>()) out.push_back(agent_feature_entry(e.value, features_off));
  return out;
}

std::vector<std::pair<std::string, std::string>> agent_switch_pairs(
    const std::vector<std::pair<AgentFeature, bool>>& switches) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [f, on] : switches) out.emplace_back(agent_feature_env(f), on ? "on" : "off");
  return out;
}

void save_agent_features(const std::filesystem::path& env_path,
                         const std::vector<std::pair<AgentFeature, bool>>& switches) {
  // The template is laid down under the same lock as the change, so that a writer that started
  // at the same time never has its change replaced by it.
  write_env_settings(env_path, agent_switch_pairs(switches), true);
}

}  // namespace qb::memory::settings
