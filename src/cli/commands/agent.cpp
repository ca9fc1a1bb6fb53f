#include "cli/commands/agent.hpp"

#include <cstdlib>
#include <variant>

#include "cli/commands/output.hpp"
#include "memory/settings/agent_features.hpp"
#include "platform/json/dump.hpp"

namespace qb::cli::commands {

void print_agent_features(const memory::settings::MemoryConfig& settings, bool as_json) {
  if (as_json) {
    out(dump_json(memory::settings::agent_features_list(settings.features_off), JsonLayout::indented) + "\n");
    return;
  }
  for (const auto& [feature, name, description] : enum_entries<memory::settings::AgentFeature>()) {
    bool on = (settings.features_off & memory::settings::feature_bit(feature)) == 0;
    outf("{}  {:<13} {}\n", on ? "on " : "off", name, description);
  }
  outf("\nSaved in {}. Change with `qb agent on|off <feature>...`; set QB_AGENT_<FEATURE>=on|off to override for one "
       "launch.\n",
       settings.env_path.string());
}

namespace {

void switch_features(const std::vector<std::string>& names, bool on) {
  std::vector<std::pair<memory::settings::AgentFeature, bool>> switches;
  for (const auto& name : names) switches.emplace_back(memory::settings::parse_agent_feature(name), on);
  memory::settings::MemoryConfig settings = memory::settings::load_memory_config();
  memory::settings::save_agent_features(settings.env_path, switches);
  for (const auto& [feature, value] : switches) {
    std::string variable = memory::settings::agent_feature_env(feature);
    if (std::getenv(variable.c_str()))
      notef("note: {} is set in this shell's environment, which overrides the saved setting here\n", variable);
  }
  print_agent_features(memory::settings::load_memory_config(), false);
}

}  // namespace

void agent_command(const Commands::Agent& args) {
  if (!args.action) {
    print_agent_features(memory::settings::load_memory_config(), false);
    return;
  }
  std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AgentCommand::List>) print_agent_features(memory::settings::load_memory_config(), a.json);
        else if constexpr (std::is_same_v<T, AgentCommand::On>) switch_features(a.features, true);
        else switch_features(a.features, false);
      },
      args.action->value);
}

}  // namespace qb::cli::commands
