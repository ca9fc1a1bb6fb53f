#include "memory/settings/agent_features.hpp"

#include <fmt/format.h>

#include "memory/settings/env_file.hpp"
#include "memory/text/letters.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"

namespace qb::memory::settings {

namespace {

constexpr std::string_view kDescriptions[kAgentFeatureCount] = {
    "Recall learnings for the project when a session starts",
    "Recall learnings for the task with each prompt",
    "Record what worked and what failed as work finishes (summarised with your Claude login)",
    "Also send learnings to the memory graph (Docker and LLM keys); off keeps search local",
    "Let Claude record and search learnings (memory tools)",
    "Let Claude search and read the team library",
    "Goals, tasks and patterns tools",
    "Web tests in the microbrowser",
    "Save tokens in every Claude tab: keep the cache warm across breaks, compact long conversations early, "
    "shorten the skill list",
    "Sync what is learned on projects with your team; personal tasks (in the home folder or an agent task's "
    "own folder) stay on this device",
};

struct Gate {
  AgentFeature feature;
  std::string_view tool;
};
constexpr Gate kGates[] = {
    {AgentFeature::goals, "create_goal"},       {AgentFeature::goals, "plan_goal"},
    {AgentFeature::goals, "list_goals"},        {AgentFeature::goals, "get_next_task"},
    {AgentFeature::goals, "get_task"},          {AgentFeature::goals, "set_task_status"},
    {AgentFeature::goals, "complete_task"},     {AgentFeature::goals, "add_pattern"},
    {AgentFeature::goals, "search_patterns"},   {AgentFeature::memory_tools, "memory_record"},
    {AgentFeature::memory_tools, "memory_search"}, {AgentFeature::memory_tools, "prior_work"},
    {AgentFeature::library, "library_search"},  {AgentFeature::library, "library_read"},
    {AgentFeature::library, "library_list"},    {AgentFeature::web_tests, "run_web_test"},
    {AgentFeature::web_tests, "remote_browser"},
};

}  // namespace

std::string_view agent_feature_description(AgentFeature f) { return kDescriptions[static_cast<unsigned>(f)]; }

AgentFeature parse_agent_feature(std::string_view text) {
  std::string name = text::lower_ascii(trim_white_space(text));
  for (char& c : name)
    if (c == '-') c = '_';
  std::string all;
  for (int b = 0; b < kAgentFeatureCount; ++b) {
    auto f = static_cast<AgentFeature>(b);
    if (agent_feature_name(f) == name) return f;
    if (b) all += ", ";
    all += agent_feature_name(f);
  }
  fail("unknown agent feature `{}` (one of: {})", name, all);
}

nlohmann::json agent_feature_entry(AgentFeature f, uint16_t features_off) {
  return {{"description", agent_feature_description(f)},
          {"key", agent_feature_env(f)},
          {"name", agent_feature_name(f)},
          {"on", (features_off & feature_bit(f)) == 0}};
}

nlohmann::json agent_features_list(uint16_t features_off) {
  nlohmann::json out = nlohmann::json::array();
  for (int b = 0; b < kAgentFeatureCount; ++b) out.push_back(agent_feature_entry(static_cast<AgentFeature>(b), features_off));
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
  std::error_code ec;
  bool exists = std::filesystem::exists(env_path, ec);
  if (ec) throw os_error(ec.value(), fmt::format("reading {}", env_path.string()));
  if (!exists) {
    write_env_settings(env_path, {});
    write_file_atomic(env_path, env_file_text(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  write_env_settings(env_path, agent_switch_pairs(switches));
}

std::optional<AgentFeature> tool_feature(std::string_view tool) {
  for (const auto& g : kGates)
    if (g.tool == tool) return g.feature;
  return std::nullopt;
}

bool tool_enabled(uint16_t features_off, std::string_view tool) {
  auto f = tool_feature(tool);
  return !f || (features_off & feature_bit(*f)) == 0;
}

}  // namespace qb::memory::settings
