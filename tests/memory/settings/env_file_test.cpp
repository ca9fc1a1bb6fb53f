// Editing the memory's .env file in place, its template, and the agent feature switches saved in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "memory/memory_test_support.hpp"
#include "memory/settings/agent_features.hpp"
#include "memory/settings/config.hpp"
#include "memory/settings/env_file.hpp"

namespace qb::memory::test {
namespace {

using qb::testing::read_file;
using qb::testing::TempDir;
using qb::testing::write_file;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EnvFile, RewritesInPlace) {
  struct Case {
    const char* before;
    settings::EnvPairs pairs;
    const char* after;
  };
  const Case cases[] = {
      {"# team\nQB_TEAM_ID=old\nLLM_MODEL=x", {{"QB_TEAM_ID", "core"}}, "# team\nQB_TEAM_ID=core\nLLM_MODEL=x\n"},
      {"A=1\n", {{"B", "2"}, {"A", "3"}}, "A=3\nB=2\n"},
      {"A=1\r\n# c\r\nB=2\r\n", {{"B", "9"}}, "A=1\n# c\nB=9\n"},
      {"A=1\n\n\n", {{"A", "2"}}, "A=2\n\n\n"},
      {"export QB_TEAM_ID=old\n", {{"QB_TEAM_ID", "core"}}, "QB_TEAM_ID=core\n"},
      {"WM_TEAM_ID=old\nX=1\n", {{"QB_TEAM_ID", "core"}}, "QB_TEAM_ID=core\nX=1\n"},
      {"WM_TEAM_ID=old\nQB_TEAM_ID=mid\n", {{"QB_TEAM_ID", "core"}}, "QB_TEAM_ID=core\n"},
      {"WM_OTHER=keep\n", {{"QB_TEAM_ID", "core"}}, "WM_OTHER=keep\nQB_TEAM_ID=core\n"},
      // Only the first line of a key is rewritten.
      {"A=1\nA=2\n", {{"A", "3"}}, "A=3\nA=2\n"},
      {"  # A=1\nA=1\n", {{"A", ""}}, "  # A=1\nA=\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / ".env", c.before);
    settings::write_env_settings(dir / ".env", c.pairs);
    EXPECT_EQ(read_file(dir / ".env"), c.after) << c.before;
  }
}

TEST(EnvFile, CreatesMissingFileWithOwnerOnlyMode) {
  TempDir dir;
  auto path = dir / "a" / "b" / ".env";
  settings::write_env_settings(path, {{"LLM_API_KEY", "sk-secret"}});
  EXPECT_EQ(read_file(path), "LLM_API_KEY=sk-secret\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // A file that was readable by others is narrowed when it is rewritten.
  ::chmod(path.c_str(), 0644);
  settings::write_env_settings(path, {{"LLM_API_KEY", "sk-2"}});
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / ".env.tmp"));

  // A folder that cannot be made is an error, for the switches' first save as well.
  write_file(dir / "plain", "x");
  EXPECT_NE(error_of([&] { settings::write_env_settings(dir / "plain" / "sub" / ".env", {{"A", "1"}}); }), qb::testing::kNoError);
  EXPECT_EQ(read_file(dir / "plain"), "x");
  EXPECT_NE(error_of([&] { settings::save_agent_features(dir / "plain" / ".env", {{settings::AgentFeature::recall, true}}); }),
            qb::testing::kNoError);
}

TEST(EnvFile, ValuesSurviveWriteAndRead) {
  const std::string values[] = {
      "abc-1.2", "a b", "it's", "say \"hi\"", "\"quoted\"", "'single'", "both ' and \"", " lead", "trail ",
      "a #not-a-comment", "#hash", "=eq=", "\t tab", "caf\u00e9", "   ", "\"", "'",
  };
  for (const auto& v : values) {
    TempDir dir;
    settings::write_env_settings(dir / ".env", {{"LLM_API_KEY", v}});
    settings::SettingsMap map = settings::parse_env_file(read_file(dir / ".env"));
    EXPECT_EQ(map.at("LLM_API_KEY"), v) << read_file(dir / ".env");
  }
}

TEST(EnvFile, QuoteForms) {
  EXPECT_EQ(settings::quote_env_value("abc-1.2"), "abc-1.2");
  EXPECT_EQ(settings::quote_env_value("user@host:8080/x+y,z=1"), "user@host:8080/x+y,z=1");
  EXPECT_EQ(settings::quote_env_value("a b"), "\"a b\"");
  EXPECT_EQ(settings::quote_env_value("it's"), "\"it's\"");
  EXPECT_EQ(settings::quote_env_value(""), "");
}

TEST(EnvFile, RefusalsLeaveTheFileAlone) {
  TempDir dir;
  auto path = dir / ".env";
  write_file(path, "QB_TEAM_ID=old\n");
  EXPECT_EQ(error_of([&] { settings::write_env_settings(path, {{"A", "ok"}, {"LLM_API_KEY", "a\nb"}}); }),
            "`LLM_API_KEY` must be one line");
  EXPECT_EQ(error_of([&] { settings::write_env_settings(path, {{"A", "a\rb"}}); }), "`A` must be one line");
  EXPECT_EQ(error_of([&] { settings::set_memory_setting(path, "research_reuse", "Skip"); }),
            "`Skip` is not a value for research_reuse (auto, skip, offer, off)");
  EXPECT_EQ(error_of([&] { settings::set_memory_setting(path, "colour", "red"); }), "unknown memory setting `colour`");
  EXPECT_EQ(error_of([&] { settings::set_team_setting(path, {{"QB_TEAM_ID", "x"}, {"QB_MEMORY_STACK", "y"}}); }),
            "`QB_MEMORY_STACK` is not a team setting");
  EXPECT_EQ(read_file(path), "QB_TEAM_ID=old\n");

  write_file(path, "A=\xff\n");
  EXPECT_NE(error_of([&] { settings::write_env_settings(path, {{"A", "1"}}); }), qb::testing::kNoError);
  EXPECT_EQ(read_file(path), "A=\xff\n");
}

TEST(EnvFile, MemoryAndTeamSettings) {
  TempDir dir;
  auto path = dir / ".env";
  settings::set_memory_setting(path, "summary_model", "opus");
  settings::set_memory_setting(path, "research_reuse", "skip");
  settings::set_team_setting(path, {{"QB_TEAM_ID", "core"}, {"LLM_API_KEY", "sk-1"}, {"EMBEDDER_API_KEY", "  "}});
  EXPECT_EQ(read_file(path), "QB_SUMMARY_MODEL=opus\nQB_RESEARCH_REUSE=skip\nQB_TEAM_ID=core\nLLM_API_KEY=sk-1\n"
                             "EMBEDDER_API_KEY=\"  \"\n");
  auto view = settings::team_settings(path);
  EXPECT_EQ(view.dump(),
            R"({"EMBEDDER_API_KEY":{"set":false},"EMBEDDER_BASE_URL":"","EMBEDDER_MODEL":"","EMBEDDER_PROVIDER":"",)"
            R"("LLM_API_KEY":{"set":true},"LLM_BASE_URL":"","LLM_MODEL":"","LLM_PROVIDER":"",)"
            R"("QB_MEMORY_TOKEN":{"set":false},"QB_MEMORY_WORKER_URL":"","QB_TEAM_ID":"core","QB_USER_ID":""})");
  auto missing = settings::team_settings(dir / "none" / ".env");
  EXPECT_EQ(missing["QB_TEAM_ID"], "");
  EXPECT_EQ(missing["QB_MEMORY_TOKEN"]["set"], false);
  write_file(path, "WM_TEAM_ID=legacy\n");
  EXPECT_EQ(settings::team_settings(path)["QB_TEAM_ID"], "legacy");
}

TEST(EnvFile, Template) {
  std::string_view t = settings::env_file_text();
  EXPECT_EQ(t.size(), 2869u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 66);
  EXPECT_TRUE(t.ends_with("QB_MEMORY_SNAPSHOT_DAYS=7\n"));
  // Read as settings, the template gives the defaults apart from its placeholder ids.
  settings::MemoryConfig c = settings::config_from_env("/m", "/m/.env", settings::parse_env_file(t));
  EXPECT_EQ(c.team_id, "your-team");
  EXPECT_EQ(c.user_id, "your-name");
  EXPECT_EQ(c.llm_model, "claude-haiku-5-5");
  EXPECT_EQ(c.llm_api_key, std::nullopt);
  EXPECT_EQ(c.worker_url, std::nullopt);
  EXPECT_EQ(c.features_off, settings::kDefaultFeaturesOff);
}

TEST(AgentFeatures, ParseAndList) {
  EXPECT_EQ(settings::parse_agent_feature(" Memory-Graph "), settings::AgentFeature::memory_graph);
  EXPECT_EQ(settings::parse_agent_feature("WEB_TESTS"), settings::AgentFeature::web_tests);
  const std::string names = "recall, prompt_recall, writeback, memory_graph, memory_tools, library, goals, web_tests, "
                            "save_tokens, auto_share";
  EXPECT_EQ(error_of([] { settings::parse_agent_feature("graph"); }), "unknown agent feature `graph` (one of: " + names + ")");
  EXPECT_EQ(error_of([] { settings::parse_agent_feature(""); }), "unknown agent feature `` (one of: " + names + ")");

  auto list = settings::agent_features_list(settings::kDefaultFeaturesOff);
  ASSERT_EQ(list.size(), 10u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["on"], i != 3) << i;
  EXPECT_EQ(list[0].dump(), R"({"description":"Recall learnings for the project when a session starts",)"
                            R"("key":"QB_AGENT_RECALL","name":"recall","on":true})");
}

TEST(AgentFeatures, SaveStartsFromTemplateAndReplacesInPlace) {
  TempDir dir;
  auto path = dir / "memory" / ".env";
  settings::save_agent_features(path, {{settings::AgentFeature::memory_graph, true}});
  std::string text = read_file(path);
  EXPECT_EQ(text, std::string(settings::env_file_text()) + "QB_AGENT_MEMORY_GRAPH=on\n");
  EXPECT_EQ(mode_of(path), 0600u);
  settings::save_agent_features(path, {{settings::AgentFeature::memory_graph, false}, {settings::AgentFeature::recall, false}});
  EXPECT_EQ(read_file(path), std::string(settings::env_file_text()) + "QB_AGENT_MEMORY_GRAPH=off\nQB_AGENT_RECALL=off\n");

  // The environment variable overrides the saved switch for the process that sees it.
  EnvGuard env({{"QB_MEMORY_HOME", (dir / "memory").string()},
                {"QB_MEMORY_ENV", std::nullopt},
                {"QB_AGENT_RECALL", "on"},
                {"QB_AGENT_MEMORY_GRAPH", std::nullopt},
                {"WM_AGENT_MEMORY_GRAPH", std::nullopt}});
  uint16_t off = settings::load_memory_config().features_off;
  EXPECT_EQ(off, settings::feature_bit(settings::AgentFeature::memory_graph));
  EXPECT_EQ(settings::agent_features_list(off)[0]["on"], true);
}

}  // namespace
}  // namespace qb::memory::test
