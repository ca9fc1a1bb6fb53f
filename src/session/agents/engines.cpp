#include "session/agents/engines.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "session/agents/antigravity.hpp"
#include "session/live/login_shell.hpp"

namespace qb::session::agents {

std::vector<Engine> builtin_engines() {
  return {
      {"antigravity", "Antigravity", {"agy", "acp"}, {"agy"}, "AGENTS.md"},
      {"opencode", "OpenCode", {"opencode", "acp"}, {"opencode"}, "AGENTS.md"},
      {"kiro", "Kiro", {"kiro-cli", "acp"}, {"kiro-cli", "chat"}, ".kiro/steering"},
      {"codex", "Codex", {"npx", "-y", "@zed-industries/codex-acp"}, {"codex"}, "AGENTS.md"},
      {"grok", "Grok", {"grok", "agent", "stdio"}, {"grok"}, "AGENTS.md"},
  };
}

std::vector<Engine> all_engines(const std::vector<Engine>& configured) {
  return model::effective_engines(builtin_engines(), configured);
}

std::optional<Engine> find_engine(const std::vector<Engine>& configured, std::string_view id) {
  for (Engine& engine : all_engines(configured)) {
    if (engine.id == id) return std::move(engine);
  }
  return std::nullopt;
}

std::vector<EngineListing> list_engines(const std::vector<Engine>& configured, std::string_view search_path) {
  std::vector<EngineListing> listing{{"claude", "Claude Code", true}};
  for (const Engine& engine : all_engines(configured)) {
    const bool installed = !engine.acp.empty() && live::find_program(engine.acp.front(), search_path).has_value();
    listing.push_back({engine.id, engine.label, installed});
  }
  return listing;
}

Json serialize_engine_listing(const std::vector<EngineListing>& listing) {
  Json out = Json::array();
  for (const EngineListing& entry : listing) {
    out.push_back({{"id", entry.id}, {"label", entry.label}, {"installed", entry.installed}});
  }
  return out;
}

std::vector<std::string> with_skip_permissions(const std::vector<std::string>& words, bool bypass) {
  std::vector<std::string> out = words;
  constexpr std::string_view kFlag = "--dangerously-skip-permissions";
  if (bypass && std::ranges::find(out, kFlag) == out.end()) out.emplace_back(kFlag);
  return out;
}

AcpCommand resolve_acp_command(const Engine& engine, bool antigravity_prepared, std::string_view search_path) {
  std::vector<std::string> words = engine.acp;
  if (engine.id == "antigravity" && antigravity_prepared) words = antigravity_agent_args(words);
  if (words.empty()) fail("the agent has no command");
  std::optional<std::filesystem::path> program = live::find_program(words.front(), search_path);
  if (!program) fail("{} is not installed ({} not found)", engine.label, words.front());
  return AcpCommand{program->string(), std::vector<std::string>(words.begin() + 1, words.end()), {}, engine.label};
}

}  // namespace qb::session::agents
