// Memory settings: the .env reader, the precedence of environment over file, legacy names and
// the parsing rules of every setting.
#include <gtest/gtest.h>

#include "memory/memory_test_support.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::test {
namespace {

using namespace std::chrono_literals;

TEST(MemoryConfig, EnvFileLines) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> value;
  };
  // Quotes are removed only when they enclose the whole value, so 'x' followed by a note loses the
  // note but keeps its quotes. A # starts a note only after a blank: a#b stays whole, a #b becomes
  // a. The word export needs a blank after it, an empty name is still stored, and the last of two
  // equal names wins.
  const Case cases[] = {
      {"export QB_TEAM_ID = core", "QB_TEAM_ID", "core"},
      {"LLM_MODEL='my model'", "LLM_MODEL", "my model"},
      {"LLM_MODEL=\"my model\"", "LLM_MODEL", "my model"},
      {"LLM_MODEL=' keep  spaces '", "LLM_MODEL", " keep  spaces "},
      {"LLM_MODEL='x' # note", "LLM_MODEL", "'x'"},
      {"LLM_MODEL=a#b", "LLM_MODEL", "a#b"},
      {"LLM_MODEL=a #b", "LLM_MODEL", "a"},
      {"LLM_MODEL=\"a #b\"", "LLM_MODEL", "a #b"},
      {"LLM_MODEL='", "LLM_MODEL", "'"},
      {"   # QB_TEAM_ID=x", "QB_TEAM_ID", std::nullopt},
      {"exportQB_TEAM_ID=x", "exportQB_TEAM_ID", "x"},
      {"NO_EQUALS_SIGN", "NO_EQUALS_SIGN", std::nullopt},
      {"=v", "", "v"},
      {"A=1\r\nB=2\r\n", "A", "1"},
      {"A=1\r\nB=2\r\n", "B", "2"},
      {"A=first\nA=second", "A", "second"},
      {"\u00a0 K=v \u3000", "K", "v"},
  };
  for (const auto& c : cases) {
    settings::SettingsMap map = settings::parse_env_file(c.text);
    auto it = map.find(std::string_view(c.name));
    // Keeps a name that is missing from the map apart from one stored with an empty value.
    std::optional<std::string> got = it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
    EXPECT_EQ(got, c.value) << c.text;
  }
}

TEST(MemoryConfig, LegacyLinesInTheFile) {
  EXPECT_EQ(settings::config_from_env("h", "h/.env", settings::parse_env_file("WM_TEAM_ID=old\n")).team_id, "old");
  // The new name wins in either line order, so the last-line rule for a repeated name doesn't
  // apply between a legacy name and its new one.
  EXPECT_EQ(settings::config_from_env("h", "h/.env", settings::parse_env_file("QB_TEAM_ID=new\nWM_TEAM_ID=old\n")).team_id, "new");
  EXPECT_EQ(settings::config_from_env("h", "h/.env", settings::parse_env_file("WM_TEAM_ID=old\nQB_TEAM_ID=new\n")).team_id, "new");
  // The legacy entry stays as it was.
  EXPECT_EQ(settings::parse_env_file("WM_TEAM_ID=old\nQB_TEAM_ID=new\n").at("WM_TEAM_ID"), "old");
}

TEST(MemoryConfig, Defaults) {
  // The map is the only source of settings here, so an empty one shows each fallback.
  settings::MemoryConfig c = settings::config_from_env("/m", "/m/.env", {});
  EXPECT_EQ(c.home, "/m");
  EXPECT_EQ(c.user_id, "me");
  EXPECT_EQ(c.graph_url, "http://127.0.0.1:8000/mcp");
  EXPECT_EQ(c.llm_provider, "anthropic");
  EXPECT_EQ(c.llm_model, "claude-haiku-5-5");
  EXPECT_EQ(c.llm_api_key, std::nullopt);
  EXPECT_EQ(c.llm_base_url, std::nullopt);
  EXPECT_EQ(c.stack, "wendlemoor-memory");
  EXPECT_EQ(c.team_id, std::nullopt);
  EXPECT_EQ(c.worker_url, std::nullopt);
  EXPECT_EQ(c.token, std::nullopt);
  EXPECT_EQ(c.net_timeout, 8s);
  EXPECT_EQ(c.llm_timeout, 90s);
  EXPECT_EQ(c.recall_budget, 3500ms);
  EXPECT_EQ(c.resend_after, 1800s);
  EXPECT_EQ(c.snapshot_days, 7);
  EXPECT_EQ(c.research_reuse, settings::ResearchReuse::auto_);
  // features_off is a mask of features switched off, and by default it holds just the memory_graph
  // bit.
  EXPECT_EQ(c.features_off, settings::feature_bit(settings::AgentFeature::memory_graph));
  EXPECT_EQ(settings::ledger_path(c), std::filesystem::path("/m/ledger.db"));
}

// Builds a config from the given pairs alone, so a result doesn't depend on the machine's own
// variables.
settings::MemoryConfig with(std::initializer_list<std::pair<const std::string, std::string>> pairs) {
  settings::SettingsMap map;
  for (auto& [k, v] : pairs) map.emplace(k, v);
  return settings::config_from_env("/m", "/m/.env", map);
}

TEST(MemoryConfig, SettingRules) {
  EXPECT_EQ(with({{"GRAPHITI_MCP_PORT", "9001"}}).graph_url, "http://127.0.0.1:9001/mcp");
  // 70000 is above 65535, the highest port, so the default port stays.
  EXPECT_EQ(with({{"GRAPHITI_MCP_PORT", "70000"}}).graph_url, "http://127.0.0.1:8000/mcp");
  EXPECT_EQ(with({{"GRAPHITI_MCP_PORT", "-1"}}).graph_url, "http://127.0.0.1:8000/mcp");
  // A full URL takes precedence over the port setting.
  EXPECT_EQ(with({{"GRAPHITI_MCP_PORT", "9001"}, {"GRAPHITI_MCP_URL", "http://g/mcp"}}).graph_url, "http://g/mcp");

  // Blanks around the number and one leading plus are accepted, and 0 is a real value. A unit, a
  // fraction, a minus, a lone plus or a number too large to hold gives the default of 8 seconds.
  for (auto [text, secs] : std::vector<std::pair<std::string, int>>{
           {"+5", 5}, {" 5 ", 5}, {"0", 0}, {"5s", 8}, {"5.0", 8}, {"-5", 8}, {"+", 8}, {"99999999999999999999", 8}})
    EXPECT_EQ(with({{"QB_MEMORY_NET_TIMEOUT_SECS", text}}).net_timeout, std::chrono::seconds(secs)) << text;
  // Unlike the timeouts, this count may be negative.
  EXPECT_EQ(with({{"QB_MEMORY_SNAPSHOT_DAYS", "-3"}}).snapshot_days, -3);
  EXPECT_EQ(with({{"QB_MEMORY_SNAPSHOT_DAYS", "--3"}}).snapshot_days, 7);
  EXPECT_EQ(with({{"QB_MEMORY_RECALL_BUDGET_MS", "1250"}}).recall_budget, 1s + 250'000'000ns);
  EXPECT_EQ(with({{"QB_MEMORY_RESEND_MINUTES", "2"}}).resend_after, 120s);
  // A count of minutes too large for the duration saturates instead of wrapping.
  EXPECT_EQ(with({{"QB_MEMORY_RESEND_MINUTES", "18446744073709551615"}}).resend_after, settings::Duration::max());

  EXPECT_EQ(with({{"QB_TEAM_ID", " My Team "}}).team_id, "my-team");
  // Nothing is left of this text once it is made a slug, and an empty team counts as no team.
  EXPECT_EQ(with({{"QB_TEAM_ID", "***"}}).team_id, std::nullopt);
  EXPECT_EQ(with({{"QB_TEAM_ID", ""}}).team_id, std::nullopt);
  EXPECT_EQ(with({{"QB_MEMORY_WORKER_URL", "https://w.example///"}}).worker_url, "https://w.example");
  EXPECT_EQ(with({{"LLM_PROVIDER", "OpenAI"}}).llm_provider, "openai");
  // An empty slug is kept here and isn't replaced by the default stack name.
  EXPECT_EQ(with({{"QB_MEMORY_STACK", "!!!"}}).stack, "");
  EXPECT_EQ(with({{"LLM_API_KEY", "  sk-1 "}}).llm_api_key, "sk-1");

  EXPECT_EQ(with({{"USER", "Ann Smith"}}).user_id, "ann-smith");
  // QB_USER_ID isn't blank, so it is chosen over USER. Its slug is then empty, which gives me and
  // not ann. In the next check it is blank, counts as unset, and USER is used.
  EXPECT_EQ(with({{"USER", "ann"}, {"QB_USER_ID", "***"}}).user_id, "me");
  EXPECT_EQ(with({{"USER", "ann"}, {"QB_USER_ID", "  "}}).user_id, "ann");

  EXPECT_EQ(with({{"QB_RESEARCH_REUSE", "SKIP"}}).research_reuse, settings::ResearchReuse::skip);
  EXPECT_EQ(with({{"QB_RESEARCH_REUSE", " offer"}}).research_reuse, settings::ResearchReuse::offer);
  EXPECT_EQ(with({{"QB_RESEARCH_REUSE", "Off"}}).research_reuse, settings::ResearchReuse::off);
  // An unknown word gives the default mode.
  EXPECT_EQ(with({{"QB_RESEARCH_REUSE", "never"}}).research_reuse, settings::ResearchReuse::auto_);
}

TEST(MemoryConfig, Slug) {
  EXPECT_EQ(settings::slug(" Ann Smith! "), "ann-smith");
  EXPECT_EQ(settings::slug("***"), "");
  // Each unsuitable character inside the text becomes its own hyphen and runs aren't merged, while
  // underscores stay.
  EXPECT_EQ(settings::slug("a--b__C"), "a--b__c");
  // The accented letter counts as one character, not as its two UTF-8 bytes: one hyphen for it and
  // one for the space.
  EXPECT_EQ(settings::slug("caf\u00e9 x"), "caf--x");
}

TEST(MemoryConfig, AgentSwitches) {
  // Switching memory_graph on clears the only bit set by default, which leaves 0.
  EXPECT_EQ(settings::read_agent_switches({{"QB_AGENT_MEMORY_GRAPH", " Yes "}}), 0);
  // An unrecognised word leaves the feature at its default and doesn't switch it off.
  EXPECT_EQ(settings::read_agent_switches({{"QB_AGENT_RECALL", "disabled"}}), settings::kDefaultFeaturesOff);
  EXPECT_EQ(settings::read_agent_switches({{"QB_AGENT_RECALL", ""}}), settings::kDefaultFeaturesOff);
  // Bits for the features switched off are added to the default mask, so memory_graph stays off as
  // well.
  EXPECT_EQ(settings::read_agent_switches({{"QB_AGENT_RECALL", "OFF"}, {"QB_AGENT_AUTO_SHARE", "0"}}),
            settings::kDefaultFeaturesOff | settings::feature_bit(settings::AgentFeature::recall) | feature_bit(settings::AgentFeature::auto_share));
  EXPECT_EQ(settings::agent_feature_env(settings::AgentFeature::prompt_recall), "QB_AGENT_PROMPT_RECALL");
}

TEST(MemoryConfig, LoadPrecedence) {
  qb::testing::TempDir dir;
  qb::testing::write_file(dir / ".env",
                          "QB_TEAM_ID=file-team\nLLM_MODEL=file-model\nQB_USER_ID=file-user\n"
                          "WM_MEMORY_STACK=legacy-file\nQB_AGENT_RECALL=off\n");
  // Names paired with nullopt are meant to be absent, since a value from the machine running the
  // test would beat the file and change the results.
  EnvGuard env({{"QB_MEMORY_HOME", dir.path().string()},
                {"WM_MEMORY_HOME", std::nullopt},
                {"QB_MEMORY_ENV", std::nullopt},
                {"LLM_MODEL", "env-model"},
                {"QB_USER_ID", ""},
                {"USER", "env-user"},
                {"QB_TEAM_ID", std::nullopt},
                {"WM_TEAM_ID", "legacy-env"},
                {"QB_MEMORY_STACK", std::nullopt},
                {"WM_MEMORY_STACK", std::nullopt},
                {"QB_AGENT_RECALL", "on"},
                {"WM_AGENT_RECALL", std::nullopt}});
  settings::MemoryConfig c = settings::load_memory_config();
  EXPECT_EQ(c.home, dir.path());
  EXPECT_EQ(c.env_path, dir / ".env");
  EXPECT_EQ(c.llm_model, "env-model");        // environment beats the file
  EXPECT_EQ(c.team_id, "legacy-env");         // a legacy variable beats the file's new name
  EXPECT_EQ(c.user_id, "env-user");           // a blank variable hides the file's line
  EXPECT_EQ(c.stack, "legacy-file");          // a legacy file line counts for its new name
  EXPECT_EQ(c.features_off, settings::kDefaultFeaturesOff);  // the environment switch beats the saved one

  // An edit of the file counts from the next load.
  qb::testing::write_file(dir / ".env", "QB_MEMORY_STACK=second\n");
  // The guard still leaves the stack variable and its legacy name unset, so the file's line can
  // show through.
  EXPECT_EQ(settings::load_memory_config().stack, "second");
}

TEST(MemoryConfig, HomeAndEnvPath) {
  qb::testing::TempDir dir;
  {
    // With neither home variable set, the home is the memory directory under QUILLBARROW_HOME.
    // QB_MEMORY_ENV moves the settings file without moving the home.
    EnvGuard env({{"QB_MEMORY_HOME", std::nullopt},
                  {"WM_MEMORY_HOME", std::nullopt},
                  {"QUILLBARROW_HOME", dir.path().string()},
                  {"QB_MEMORY_ENV", (dir / "elsewhere.env").string()}});
    qb::testing::write_file(dir / "elsewhere.env", "LLM_MODEL=from-elsewhere\n");
    // Must come before the load, or a model set in the environment would hide the one in the file.
    EnvGuard clear({{"LLM_MODEL", std::nullopt}});
    settings::MemoryConfig c = settings::load_memory_config();
    EXPECT_EQ(c.home, dir / "memory");
    EXPECT_EQ(c.env_path, dir / "elsewhere.env");
    EXPECT_EQ(c.llm_model, "from-elsewhere");
  }
  {
    EnvGuard env({{"QB_MEMORY_HOME", std::nullopt}, {"WM_MEMORY_HOME", (dir / "legacy").string()}});
    // A legacy home is used as it stands, with no memory directory added.
    EXPECT_EQ(settings::memory_home(), dir / "legacy");
  }
}

TEST(MemoryConfig, UnreadableEnvFileCountsAsEmpty) {
  qb::testing::TempDir dir;
  // These bytes aren't valid UTF-8. The load must still succeed and give the default model, not
  // pass the bytes on.
  qb::testing::write_file(dir / ".env", "LLM_MODEL=\xff\xfe\n");
  EnvGuard env({{"QB_MEMORY_HOME", dir.path().string()}, {"QB_MEMORY_ENV", std::nullopt}, {"LLM_MODEL", std::nullopt},
                {"WM_LLM_MODEL", std::nullopt}});
  EXPECT_EQ(settings::load_memory_config().llm_model, "claude-haiku-5-5");
}

}  // namespace
}  // namespace qb::memory::test
