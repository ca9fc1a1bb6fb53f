// Memory settings: where the memory lives (its home, ledger.db, memory.log, .env) and how it
// talks to the outside, read afresh on every operation from the memory's .env file with the
// process environment laid over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/enum_words.hpp"

namespace qb::memory::settings {

// Setting name -> value; names compare exactly.
using SettingsMap = std::map<std::string, std::string, std::less<>>;

// QB_RESEARCH_REUSE.
enum class ResearchReuse { off, offer, skip, auto_ };
constexpr auto enum_words(ResearchReuse) {
  using enum ResearchReuse;
  return word_table<ResearchReuse>("ResearchReuse", {{off, "off"}, {offer, "offer"}, {skip, "skip"}, {auto_, "auto"}});
}

// The agent feature switches by bit number in MemoryConfig::features_off (bit set = off). The
// table gives the name users type and see, and the description shown beside it.
enum class AgentFeature : uint8_t {
  recall = 0,
  prompt_recall = 1,
  writeback = 2,
  memory_graph = 3,
  memory_tools = 4,
  library = 5,
  goals = 6,
  web_tests = 7,
  save_tokens = 8,
  auto_share = 9,
};
constexpr auto enum_words(AgentFeature) {
  using enum AgentFeature;
  return word_table<AgentFeature>(
      "AgentFeature",
      {{recall, "recall", "Recall learnings for the project when a session starts"},
       {prompt_recall, "prompt_recall", "Recall learnings for the task with each prompt"},
       {writeback, "writeback",
        "Record what worked and what failed as work finishes (summarised with your Claude login)"},
       {memory_graph, "memory_graph",
        "Also send learnings to the memory graph (Docker and LLM keys); off keeps search local"},
       {memory_tools, "memory_tools", "Let Claude record and search learnings (memory tools)"},
       {library, "library", "Let Claude search and read the team library"},
       {goals, "goals", "Goals, tasks and patterns tools"},
       {web_tests, "web_tests", "Web tests in the microbrowser"},
       {save_tokens, "save_tokens",
        "Save tokens in every Claude tab: keep the cache warm across breaks, compact long conversations early, "
        "shorten the skill list"},
       {auto_share, "auto_share",
        "Sync what is learned on projects with your team; personal tasks (in the home folder or an agent task's "
        "own folder) stay on this device"}});
}
inline uint16_t feature_bit(AgentFeature f) { return static_cast<uint16_t>(1u << static_cast<unsigned>(f)); }
// Only memory_graph switched off.
inline constexpr uint16_t kDefaultFeaturesOff = 1u << 3;

using Duration = std::chrono::nanoseconds;

struct MemoryConfig {
  std::filesystem::path home;
  std::filesystem::path env_path;
  std::string user_id;
  std::string graph_url;
  std::string llm_provider;
  std::string llm_model;
  std::optional<std::string> llm_api_key;
  std::optional<std::string> llm_base_url;
  std::string stack;
  std::optional<std::string> team_id;
  std::optional<std::string> worker_url;
  std::optional<std::string> token;
  Duration net_timeout{};
  Duration llm_timeout{};
  Duration recall_budget{};
  Duration resend_after{};
  int64_t snapshot_days = 7;
  uint16_t features_off = kDefaultFeaturesOff;
  ResearchReuse research_reuse = ResearchReuse::auto_;
  std::string summary_model = "haiku";  // QB_SUMMARY_MODEL unless blank
};

// QB_MEMORY_HOME, else WM_MEMORY_HOME (process environment only; empty counts as unset), else
// "memory" in the data folder. Throws the data folder's error.
std::filesystem::path memory_home();
// The settings of this moment: .env file, environment over it, legacy names for missing new
// ones. Fails only as memory_home does; an unreadable .env counts as empty.
MemoryConfig load_memory_config();
// Builds the record from a settings map; every value that does not parse gives its default.
MemoryConfig config_from_env(const std::filesystem::path& home, const std::filesystem::path& env_path,
                             const SettingsMap& map);
// Reads the lines of a .env file; never fails (lines that do not fit are skipped).
SettingsMap parse_env_file(std::string_view text);
// The value trimmed of white space; nothing when missing or blank.
std::optional<std::string> setting_value(const SettingsMap& map, std::string_view name);
// Lower-case ASCII letters, digits, "_" and "-"; every other character becomes "-"; no "-" at
// either end.
std::string slug(std::string_view text);
ResearchReuse research_reuse_mode(const std::optional<std::string>& text);
// "QB_AGENT_" and the feature name in upper case.
std::string agent_feature_env(AgentFeature f);
// The switched-off set: defaults, then each QB_AGENT_<FEATURE> entry of the map.
uint16_t read_agent_switches(const SettingsMap& map);
std::filesystem::path ledger_path(const MemoryConfig& config);

}  // namespace qb::memory::settings
