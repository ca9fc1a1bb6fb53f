// The memory settings, agent feature switches and knowledge as the desktop and a paired phone
// reach them, over a real memory folder and .env file.
#include "desktop/app/memory_commands.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "desktop/app/commands.hpp"
#include "desktop/recording_shell.hpp"
#include "memory/settings/config.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::app {
namespace {

// Each test gets its own folder and environment, and the real memory code runs against them. `env`
// is declared after `dir`, so it is destroyed first, while the folder its values point into still
// exists.
class MemoryCommandsTest : public ::testing::Test {
 protected:
  MemoryCommandsTest() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    // A variable that is set, even to nothing, counts as an override. One inherited from the shell
    // running the tests would change both the values and the `overridden` answers expected below.
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV", "QB_SUMMARY_MODEL",
                             "QB_RESEARCH_REUSE", "QB_AGENT_WRITEBACK", "QB_AGENT_SAVE_TOKENS", "QB_AGENT_RECALL",
                             "QB_AGENT_GOALS", "QB_AGENT_LIBRARY"})
      env.set(name, std::nullopt);
  }
  std::filesystem::path env_file() const { return dir / "data" / "memory" / ".env"; }
  // Whether the .env file has this whole line.
  bool env_has_line(const std::string& line) const {
    // Newlines on both sides make this a whole-line match: the one put in front lets the first
    // line match, and `QB_SUMMARY_MODEL=sonnet2` does not pass for `QB_SUMMARY_MODEL=sonnet`. The
    // file's last line matches only if it ends in a newline.
    return ("\n" + testing::read_file(env_file())).find("\n" + line + "\n") != std::string::npos;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
};

// The whole reply, compared as parsed JSON, so key order and spacing do not matter. `reuse` and
// `model` are pasted in unescaped and must be plain words.
Json memory_settings_expected(const std::string& reuse, bool reuse_over, const std::string& model, bool model_over) {
  return Json::parse(R"({"research_reuse": {"env": "QB_RESEARCH_REUSE", "overridden": )" + std::string(reuse_over ? "true" : "false") +
                     R"(, "value": ")" + reuse + R"(", "values": ["auto", "skip", "offer", "off"]},
                          "summary_model": {"env": "QB_SUMMARY_MODEL", "overridden": )" +
                     std::string(model_over ? "true" : "false") + R"(, "value": ")" + model +
                     R"(", "values": ["haiku", "sonnet", "opus"]}})");
}

// The switches in reply order, which the tests rely on by index: recall 0, prompt_recall 1,
// writeback 2, memory_graph 3, memory_tools 4, library 5, goals 6, web_tests 7, save_tokens 8,
// auto_share 9.
std::vector<bool> switches_of(const Json& reply) {
  std::vector<bool> on;
  for (const auto& f : reply.at("features")) on.push_back(f.at("on").get<bool>());
  return on;
}

TEST_F(MemoryCommandsTest, FreshInstallationShowsTheDefaults) {
  EXPECT_EQ(memory_settings_reply(), memory_settings_expected("auto", false, "haiku", false));
  Json features = agent_features_reply();
  // Only memory_graph, at index 3, starts switched off.
  EXPECT_EQ(switches_of(features), (std::vector<bool>{true, true, true, false, true, true, true, true, true, true}));
  EXPECT_EQ(features.at("overridden"), Json::array());
  EXPECT_EQ(features["features"][2],
            Json({{"name", "writeback"},
                  {"key", "QB_AGENT_WRITEBACK"},
                  {"on", true},
                  {"description",
                   "Record what worked and what failed as work finishes (summarised with your Claude login)"}}));
  // Reading the settings and switches must not create the file.
  EXPECT_FALSE(std::filesystem::exists(env_file()));
}

TEST_F(MemoryCommandsTest, MemorySetSavesIntoEnvUnlessTheEnvironmentOverrides) {
  EXPECT_EQ(memory_set("summary_model", "sonnet"), memory_settings_expected("auto", false, "sonnet", false));
  EXPECT_TRUE(env_has_line("QB_SUMMARY_MODEL=sonnet"));
  EXPECT_EQ(testing::mode_of(env_file()), 0600u);
  // The reply covers both settings, so `sonnet` here shows that the second save kept the first
  // one's line.
  EXPECT_EQ(memory_set("research_reuse", "off"), memory_settings_expected("off", false, "sonnet", false));

  // The file holds `off` for research_reuse at this point, yet the empty variable hides it and the
  // reply falls back to the default `auto`.
  env.set("QB_SUMMARY_MODEL", "opus").set("QB_RESEARCH_REUSE", "");
  // Saved, but the environment wins; an empty variable still counts as set.
  EXPECT_EQ(memory_set("summary_model", "haiku"), memory_settings_expected("auto", true, "opus", true));
  EXPECT_TRUE(env_has_line("QB_SUMMARY_MODEL=haiku"));
}

// Setting names and values must match exactly, in case, spaces and hyphens, unlike the feature
// names, which are matched loosely.
TEST_F(MemoryCommandsTest, MemorySetRefusesWithoutWriting) {
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"summary_model", "Sonnet", "`Sonnet` is not a value for summary_model (haiku, sonnet, opus)"},
      {"summary_model", " sonnet", "` sonnet` is not a value for summary_model (haiku, sonnet, opus)"},
      {"research-reuse", "auto", "unknown memory setting `research-reuse`"},
      {"research_reuse", "", "`` is not a value for research_reuse (auto, skip, offer, off)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::error_of([&] { memory_set(c.name, c.value); }), c.error) << c.name << " " << c.value;
  // Four refusals in a row leave no file, so the check comes before any write.
  EXPECT_FALSE(std::filesystem::exists(env_file()));
}

TEST_F(MemoryCommandsTest, AgentSwitchesByLooseNameAndOverriddenVariables) {
  // Outer spaces, capitals and the hyphen are all forgiven: this reaches save_tokens, index 8.
  Json reply = agent_set_feature(std::nullopt, " Save-Tokens ", false);
  EXPECT_FALSE(reply["features"][8].at("on").get<bool>());
  EXPECT_TRUE(env_has_line("QB_AGENT_SAVE_TOKENS=off"));
  EXPECT_EQ(testing::mode_of(env_file()), 0600u);

  // Loose matching stops short of partial names: `graph` does not find memory_graph.
  EXPECT_EQ(testing::error_of([] { agent_set_feature(std::nullopt, "graph", true); }),
            "unknown agent feature `graph` (one of: recall, prompt_recall, writeback, memory_graph, memory_tools, "
            "library, goals, web_tests, save_tokens, auto_share)");

  env.set("QB_AGENT_WRITEBACK", "").set("QB_AGENT_RECALL", "on");
  reply = agent_set_feature(std::nullopt, "writeback", false);
  EXPECT_TRUE(env_has_line("QB_AGENT_WRITEBACK=off"));
  EXPECT_TRUE(reply["features"][2].at("on").get<bool>());  // the (empty) environment value leaves it on
  // Neither element is itself a pair, so the braces build an array of two names. Recall comes
  // first although writeback was set first.
  EXPECT_EQ(reply.at("overridden"), Json({"QB_AGENT_RECALL", "QB_AGENT_WRITEBACK"}));
}

// The command line and the app rewrite the same file: concurrent changes must all survive.
TEST_F(MemoryCommandsTest, ConcurrentChangesOfEnvAreNotLost) {
  // Each thread changes a key of its own, so the final value of each key does not depend on how
  // the threads interleave. A writer saving a stale copy of the file would undo another's change.
  const std::vector<std::string> names = {"recall", "goals", "library", "web_tests"};
  std::vector<std::thread> writers;
  for (const auto& name : names)
    writers.emplace_back([&, name] {
      // `i` runs from 0 to 24 and even numbers switch on, so the last of the 25 writes is `on`.
      for (int i = 0; i < 25; ++i) agent_set_feature(std::nullopt, name, i % 2 == 0);
    });
  writers.emplace_back([&] {
    for (int i = 0; i < 25; ++i) memory_set("summary_model", i == 24 ? "opus" : "sonnet");
  });
  for (auto& t : writers) t.join();
  // The last write of each switch (i = 24) turns it on.
  Json features = agent_features_reply();
  // Recall, library, goals and web_tests, in reply order rather than the order of `names`.
  for (int pos : {0, 5, 6, 7}) EXPECT_TRUE(features["features"][pos].at("on").get<bool>()) << pos;
  // These four switches are on by default, so the reply alone would look right even with a line
  // lost; the file itself has to be checked.
  for (const char* line : {"QB_AGENT_RECALL=on", "QB_AGENT_GOALS=on", "QB_AGENT_LIBRARY=on", "QB_AGENT_WEB_TESTS=on",
                           "QB_SUMMARY_MODEL=opus"})
    EXPECT_TRUE(env_has_line(line)) << line;
  EXPECT_EQ(testing::mode_of(env_file()), 0600u);
}

TEST_F(MemoryCommandsTest, PhoneCallsAndDesktopArguments) {
  // Over the phone route a missing `value` is treated as empty and refused as such, while the
  // desktop route below names the missing key.
  EXPECT_EQ(testing::error_of([] { learning_memory_call("memory_set", {{"name", "research_reuse"}}); }),
            "`` is not a value for research_reuse (auto, skip, offer, off)");
  EXPECT_EQ(testing::error_of([] { learning_memory_call("memory", Json::object()); }),
            "`memory` is not a learning-memory call");
  EXPECT_EQ(testing::error_of([] { learning_memory_call("Usage", Json::object()); }),
            "`Usage` is not a learning-memory call");
  EXPECT_EQ(learning_memory_call("memory_set", {{"name", "research_reuse"}, {"value", "skip"}}),
            memory_settings_expected("skip", false, "haiku", false));
  // Null arguments will do for a call that needs none, and the `skip` saved by the previous call
  // is read back.
  EXPECT_EQ(learning_memory_call("memory_settings", nullptr), memory_settings_expected("skip", false, "haiku", false));
  Json knowledge = learning_memory_call("knowledge", nullptr);
  EXPECT_TRUE(knowledge.is_object());
  // The folder started out empty, so the knowledge call is what brought the ledger into being.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "memory" / "ledger.db"));

  DesktopContext context(std::make_shared<fakes::RecordingShell>(), {"quillbarrow"});
  auto error = [&](const std::string& name, const Json& args) {
    return testing::error_chain_of([&] { run_desktop_command(context, name, args); });
  };
  // The text "off" is not converted to a boolean.
  EXPECT_EQ(error("agent_set_feature", {{"name", "recall"}, {"on", "off"}}),
            "invalid args `on` for command `agent_set_feature`: invalid type: string \"off\", expected a boolean");
  EXPECT_EQ(error("memory_set", {{"name", "summary_model"}}),
            "invalid args `value` for command `memory_set`: command memory_set missing required key value");
  EXPECT_EQ(run_desktop_command(context, "agent_set_feature", {{"name", "recall"}, {"on", false}})["features"][0]["on"],
            false);
  // The desktop reads the `skip` that the phone call saved: both routes work on the same file.
  EXPECT_EQ(run_desktop_command(context, "memory_settings", Json::object()),
            memory_settings_expected("skip", false, "haiku", false));
}

}  // namespace
}  // namespace qb::desktop::app
