// The container stack against fake docker and docker-compose scripts that record their
// arguments, the Claude Code settings files (their hook commands run by /bin/sh from a folder
// whose name holds a quote), and the memory instructions text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "memory/memory_test_support.hpp"
#include "memory/settings/env_file.hpp"
#include "memory/stack/claude_files.hpp"
#include "memory/stack/instructions.hpp"
#include "memory/stack/stack.hpp"

namespace qb::memory::test {
namespace {

using namespace qb::memory::stack;
using nlohmann::json;

// A PATH holding only the fakes asked for (and the shell's own tools).
class StackFixture : public ::testing::Test {
 protected:
  void with_fakes(std::vector<std::string> names) {
    auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    for (const auto& name : names)
      std::filesystem::copy_file(qb::testing::source_dir() / "tests/fakes" / name, bin / name,
                                 std::filesystem::copy_options::overwrite_existing);
    env_.reset();
    env_ = std::make_unique<EnvGuard>(std::map<std::string, std::optional<std::string>>{
        {"PATH", bin.string() + ":/usr/bin:/bin"},
        {"FAKE_DOCKER_LOG", (dir_ / "docker.log").string()},
        {"FAKE_DOCKER_NO_COMPOSE", std::nullopt},
        {"FAKE_DOCKER_EXIT", std::nullopt}});
  }
  settings::MemoryConfig config(settings::SettingsMap map = {}) {
    return settings::config_from_env(dir_ / "mem home", dir_ / "mem home" / ".env", map);
  }
  std::string docker_log() {
    auto path = dir_ / "docker.log";
    return std::filesystem::exists(path) ? qb::testing::read_file(path) : std::string();
  }

  qb::testing::TempDir dir_;
  std::unique_ptr<EnvGuard> env_;
};

TEST_F(StackFixture, UpDownStatusArguments) {
  with_fakes({"docker"});
  auto cfg = config({{"QB_MEMORY_STACK", "mem-two"}});
  stack_up(cfg);
  const std::string home = (dir_ / "mem home").string();
  const std::string probe = "cwd=" + std::filesystem::current_path().string() + "\ncompose\nversion\n--\n";
  const std::string args = "-p\nmem-two\n-f\n" + home + "/docker-compose.yml\n--env-file\n" + home + "/.env\n";
  EXPECT_EQ(docker_log(), probe + "cwd=" + home + "\ncompose\n" + args +
                              "up\n-d\n--wait\n--wait-timeout\n180\n--\n");
  EXPECT_EQ(qb::testing::read_file(dir_ / "mem home" / "docker-compose.yml"), compose_file_text());
  EXPECT_EQ(qb::testing::read_file(dir_ / "mem home" / "graphiti-config.yaml"), graph_config_text());
  EXPECT_EQ(qb::testing::read_file(dir_ / "mem home" / ".env"), settings::env_file_text());
  EXPECT_EQ(qb::testing::mode_of(dir_ / "mem home" / ".env") & 0777, 0600u);

  // The user's own env file is never replaced; the two stack files are.
  qb::testing::write_file(dir_ / "mem home" / ".env", "QB_TEAM_ID=mine\n");
  qb::testing::write_file(dir_ / "mem home" / "docker-compose.yml", "edited");
  stack_up(cfg);
  EXPECT_EQ(qb::testing::read_file(dir_ / "mem home" / ".env"), "QB_TEAM_ID=mine\n");
  EXPECT_EQ(qb::testing::read_file(dir_ / "mem home" / "docker-compose.yml"), compose_file_text());

  std::filesystem::remove(dir_ / "docker.log");
  stack_down(cfg);
  EXPECT_EQ(docker_log(), probe + "cwd=" + home + "\ncompose\n" + args + "down\n--\n");

  EnvGuard out({{"FAKE_DOCKER_OUT", "SERVICE\tSTATUS\tPORTS"}, {"FAKE_DOCKER_EXIT", "3"}});
  std::filesystem::remove(dir_ / "docker.log");
  EXPECT_EQ(stack_status(cfg), "SERVICE\tSTATUS\tPORTS\n");
  EXPECT_NE(docker_log().find("ps\n--format\ntable {{.Service}}\t{{.Status}}\t{{.Ports}}\n--\n"), std::string::npos);
  EXPECT_EQ(error_of([&] { stack_up(cfg); }), "docker compose up failed (exit status: 3)");
  EXPECT_EQ(error_of([&] { stack_down(cfg); }), "docker compose down failed (exit status: 3)");
}

TEST_F(StackFixture, ComposeV1AndNoDocker) {
  with_fakes({"docker", "docker-compose"});
  EnvGuard v1(std::map<std::string, std::optional<std::string>>{{"FAKE_DOCKER_NO_COMPOSE", "1"}});
  auto cfg = config();
  write_stack_files(cfg);
  stack_down(cfg);
  EXPECT_NE(docker_log().find("docker-compose\n-p\nwendlemoor-memory\n-f\n"), std::string::npos) << docker_log();

  with_fakes({});
  std::filesystem::remove(dir_ / "bin" / "docker");
  std::filesystem::remove(dir_ / "bin" / "docker-compose");
  EXPECT_EQ(error_of([&] { stack_up(cfg); }),
            "could not run `docker compose` (is Docker or Colima installed and running?)");
  EXPECT_EQ(error_of([&] { stack_down(cfg); }), "could not run `docker compose`");
}

TEST_F(StackFixture, ClaudeFilesAreContentAddressedAndTheirHooksRun) {
  with_fakes({});
  EnvGuard env({{"HOME", (dir_ / "home").string()},
                {"CLAUDE_CONFIG_DIR", std::nullopt},
                {"BASH_MAX_OUTPUT_LENGTH", std::nullopt},
                {"CLAUDE_CODE_PROMPT_CACHE_TTL", std::nullopt},
                {"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", std::nullopt},
                {"QB_MEMORY_HOOKS_OFF", "1"}});
  // The program the hooks call back: a script in a folder whose name holds a quote.
  auto exe_dir = dir_ / "it's here";
  std::filesystem::create_directories(exe_dir);
  auto exe = exe_dir / "qb";
  qb::testing::write_file(exe, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

  auto cfg = config({{"QB_AGENT_SAVE_TOKENS", "on"}});
  auto launch = write_claude_files(cfg, exe);
  ASSERT_EQ(launch.args.size(), 4u);
  EXPECT_EQ(launch.args[0], "--mcp-config");
  EXPECT_EQ(launch.args[2], "--settings");
  EXPECT_EQ(launch.instructions, memory_instructions(cfg.features_off));
  const auto mcp_path = std::filesystem::path(launch.args[1]);
  EXPECT_TRUE(mcp_path.filename().string().starts_with("claude-mcp-"));
  EXPECT_EQ(mcp_path.filename().string().size(), std::string("claude-mcp-").size() + 12 + 5);
  EXPECT_EQ(qb::testing::read_file(mcp_path),
            "{\n  \"mcpServers\": {\n    \"quillbarrow\": {\n      \"alwaysLoad\": true,\n      \"args\": [\n        "
            "\"mcp\"\n      ],\n      \"command\": " +
                json(exe.string()).dump() + ",\n      \"type\": \"stdio\"\n    }\n  }\n}");

  json settings = json::parse(qb::testing::read_file(launch.args[3]));
  EXPECT_EQ(settings["promptCacheTtl"], "1h");
  EXPECT_EQ(settings["autoCompactWindow"], 300000);
  EXPECT_EQ(settings["bashOutputMaxChars"], 12000);
  EXPECT_EQ(settings["skillListingBudgetFraction"], 0.003);
  EXPECT_EQ(settings["skillListingMaxDescChars"], 300);
  EXPECT_EQ(settings["hooks"]["PreToolUse"][0]["matcher"], "WebSearch|WebFetch|Bash|Agent|Task");
  EXPECT_EQ(settings["hooks"].size(), 8u);
  for (auto& [event, groups] : settings["hooks"].items()) {
    const std::string command = groups[0]["hooks"][0]["command"];
    auto r = qb::testing::run_process({"/bin/sh", "-c", command}, {.cwd = exe_dir});
    EXPECT_EQ(r.status, 0) << command;
  }
  const std::string calls = qb::testing::read_file(exe_dir / "calls");
  for (auto name : {"session-start", "prompt", "session-end", "stop", "permission", "tool-failure", "subagent-start",
                    "research"})
    EXPECT_NE(calls.find(std::string("memory hook ") + name + "\n"), std::string::npos) << name;

  // The same inputs give the same files, not rewritten; a changed setting gives a new one.
  auto settings_time = std::filesystem::last_write_time(launch.args[3]);
  auto again = write_claude_files(cfg, exe);
  EXPECT_EQ(again.args, launch.args);
  EXPECT_EQ(std::filesystem::last_write_time(launch.args[3]), settings_time);
  qb::testing::write_file(dir_ / "home" / ".claude" / "settings.json", R"({"bashOutputMaxChars": 5})");
  auto user_set = write_claude_files(cfg, exe);
  EXPECT_NE(user_set.args[3], launch.args[3]);
  EXPECT_FALSE(json::parse(qb::testing::read_file(user_set.args[3])).contains("bashOutputMaxChars"));
  EXPECT_TRUE(std::filesystem::exists(launch.args[3]));

  auto off = write_claude_files(config({{"QB_AGENT_SAVE_TOKENS", "off"}}), exe);
  json base = json::parse(qb::testing::read_file(off.args[3]));
  std::vector<std::string> keys;
  for (auto& [k, v] : base.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"crossSessionInbound", "env", "hooks", "permissions", "promptCacheTtl",
                                            "promptSuggestionEnabled"}));
  EXPECT_FALSE(write_token_settings(config({{"QB_AGENT_SAVE_TOKENS", "off"}})));
}

TEST_F(StackFixture, TokenSettingsAndBilling) {
  with_fakes({});
  EnvGuard env({{"HOME", (dir_ / "home").string()},
                {"CLAUDE_CONFIG_DIR", std::nullopt},
                {"BASH_MAX_OUTPUT_LENGTH", "1000"},
                {"CLAUDE_CODE_PROMPT_CACHE_TTL", std::nullopt},
                {"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", std::nullopt},
                {"ANTHROPIC_API_KEY", std::nullopt},
                {"CLAUDE_CODE_USE_BEDROCK", std::nullopt},
                {"CLAUDE_CODE_USE_VERTEX", std::nullopt},
                {"CLAUDE_CODE_USE_FOUNDRY", std::nullopt}});
  auto rows = token_settings(json({{"env", {{"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "80"}}}, {"promptCacheTtl", "5m"}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : rows) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"skillListingBudgetFraction", "skillListingMaxDescChars"}));
  auto path = write_token_settings(config({{"QB_AGENT_SAVE_TOKENS", "on"}}));
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->filename().string().starts_with("claude-tokens-"));
  EXPECT_FALSE(json::parse(qb::testing::read_file(*path)).contains("bashOutputMaxChars"));

  auto user = dir_ / "home" / ".claude" / "settings.json";
  EXPECT_FALSE(claude_api_billing());
  qb::testing::write_file(user, "not json");
  EXPECT_FALSE(claude_api_billing());
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"env": {"ANTHROPIC_API_KEY": "0"}})", false},      {R"({"env": {"ANTHROPIC_API_KEY": "false"}})", false},
      {R"({"env": {"ANTHROPIC_API_KEY": ""}})", false},       {R"({"env": {"ANTHROPIC_API_KEY": "sk"}})", true},
      {R"({"env": {"CLAUDE_CODE_USE_VERTEX": 1}})", true},    {R"({"apiKeyHelper": "x"})", true},
      {R"({"awsAuthRefresh": null})", true},                 {R"({"env": {"OTHER": "1"}})", false},
  };
  for (const auto& [text, expected] : cases) {
    qb::testing::write_file(user, text);
    EXPECT_EQ(claude_api_billing(), expected) << text;
  }
  qb::testing::write_file(user, R"({"env": {"ANTHROPIC_API_KEY": "0"}})");
  EnvGuard set(std::map<std::string, std::optional<std::string>>{{"ANTHROPIC_API_KEY", "0"}});
  EXPECT_TRUE(claude_api_billing());
}

TEST(MemoryInstructions, FeatureCombinations) {
  using settings::AgentFeature;
  auto off = [](std::initializer_list<AgentFeature> features) {
    uint16_t bits = 0;
    for (auto f : features) bits |= settings::feature_bit(f);
    return bits;
  };
  const std::string all = memory_instructions(0);
  EXPECT_TRUE(all.starts_with("Learning memory. Use the learnings recalled for this project, and search the memory "
                              "graph for anything"));
  EXPECT_NE(all.find("(private).\n\nLearnings arrive as context when the session starts and with each new task. "
                     "Follow the user guidance"),
            std::string::npos);
  EXPECT_NE(all.find("verify command a recalled procedure gives. Search with the memory_search tool"), std::string::npos);
  EXPECT_NE(all.find("starting \"User guidance: \". Record what"), std::string::npos);
  EXPECT_NE(all.find("a decision and its reason. The team library holds files and codebases your team shared: find "
                     "them with library_search, open them with library_read.\n\nWorking with the user. "),
            std::string::npos);
  EXPECT_TRUE(all.ends_with("how you checked it, and what is left."));

  const std::string w = memory_instructions(
      off({AgentFeature::recall, AgentFeature::prompt_recall, AgentFeature::memory_tools, AgentFeature::library}));
  EXPECT_TRUE(w.starts_with("Working with the user. Act on the most likely reading"));
  EXPECT_NE(w.find("all your questions together.\n\nWorking on code. Read the code"), std::string::npos);
  EXPECT_EQ(memory_instructions(off({AgentFeature::recall, AgentFeature::prompt_recall, AgentFeature::memory_tools})),
            "The team library holds files and codebases your team shared: find them with library_search, open them "
            "with library_read.\n\n" + w);
  const std::string s = memory_instructions(
      off({AgentFeature::recall, AgentFeature::prompt_recall, AgentFeature::library, AgentFeature::memory_graph}));
  EXPECT_TRUE(s.starts_with("Learning memory. Use the learnings recalled for this project, and search them for "
                            "anything the task needs"));
  EXPECT_NE(s.find("(private).\n\nSearch with the memory_search tool"), std::string::npos);
  EXPECT_NE(s.find("a decision and its reason.\n\nWorking with the user."), std::string::npos);
  EXPECT_NE(memory_instructions(off({AgentFeature::prompt_recall})).find("\n\nLearnings arrive as context when the "
                                                                          "session starts. Follow"),
            std::string::npos);
  EXPECT_NE(memory_instructions(off({AgentFeature::recall})).find("\n\nLearnings for your task arrive as context with "
                                                                   "each prompt. Follow"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::memory::test
