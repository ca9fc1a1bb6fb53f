// What the desktop hands its coding agents: the instruction text, the token-saving arguments, the
// memory record with its callbacks and Antigravity's files, over a real data folder, memory home
// and session runtime.
#include "desktop/app/agent_memory.hpp"

#include <gtest/gtest.h>

#include "desktop/launcher.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/settings/config.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/loader.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two paragraphs as the desktop's agents must read them, with their placeholders.
constexpr std::string_view kNotificationTemplate =
    "Notifications: only when the user asks to be told about something (\"tell me when it's done\"), run `{} notify "
    "\"<one or two sentences>\"` at that moment; it shows on this computer's desktop and reaches their paired phone. "
    "Never use it otherwise: questions and permission prompts notify them by themselves.";
constexpr std::string_view kTestingTemplate =
    "Quillbarrow testing: web and phone integration tests are Selenium IDE .side files (JSON, \"version\": \"2.0\", "
    "with \"url\" and \"tests\": [{\"name\", \"commands\": [{\"command\", \"target\", \"value\"}]}]) under "
    "tests/quillbarrow/ in the project, run with `{} test --side <file> --no-visual --no-reflect` (--test <name> runs "
    "one test; `{0} runs` lists past runs). For any test work, use the Quillbarrow skills: qb-spec-testing (this "
    "workflow), qb-web-testing, qb-selenium-testing (every command and locator) and qb-appium-testing (Android and "
    "iOS). How to work: first write the manual test cases (numbered steps with the expected result) in a .md file "
    "next to the .side file, then run each step on its own against the target and check it, and only then add the "
    "checked steps to the .side file. Never write a whole .side file in one go. Where it runs (--target): --target "
    "microbrowser runs it in the Quillbarrow microbrowser, the browser the user watches live and can take over "
    "(opened on the test's site if it isn't open; if they are already on a page there, it runs from that page); use "
    "it for web tests unless told otherwise. --target headless (the default) is a fresh headless browser (--headed "
    "shows it, --mobile is a phone-sized screen). Phones go through Appium (`--target android|ios`; see "
    "qb-appium-testing). What the user did by hand in the microbrowser is recorded as a .side file at {}; read it "
    "when they refer to what they just did or ask to turn it into a test. Asserts take the element in target and the "
    "expected text in value, except assertTitle/verifyTitle (title in target). Read the page or the app's element "
    "tree first (curl the page; GET <appium>/session/<id>/source) so locators are real, not guessed. When a run "
    "fails, read the failing step's error, fix the test or the app, and run it again.\n\n{}";

// `text` with its first `placeholder` replaced by `value`.
std::string fill(std::string text, std::string_view placeholder, const std::string& value) {
  auto at = text.find(placeholder);
  EXPECT_NE(at, std::string::npos) << placeholder;
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

std::string notification_text(const std::string& qb) { return fill(std::string(kNotificationTemplate), "{}", qb); }

std::string testing_text(const std::string& qb, const std::string& recording) {
  std::string text = fill(std::string(kTestingTemplate), "{}", qb);
  text = fill(text, "{0}", qb);
  text = fill(text, "{}", recording);
  return fill(text, "{}", notification_text(qb));
}

class AgentMemoryTest : public ::testing::Test {
 protected:
  AgentMemoryTest() {
    env.set("QUILLBARROW_HOME", data.string())
        .set("HOME", (dir / "home").string())
        .set("CLAUDE_CONFIG_DIR", (dir / "claude").string())
        .set("SHELL", "/bin/sh");
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV", "AGY_CONFIG_DIR"})
      env.set(name, std::nullopt);
    for (int f = 0; f <= static_cast<int>(memory::settings::AgentFeature::auto_share); ++f)
      env.set(memory::settings::agent_feature_env(static_cast<memory::settings::AgentFeature>(f)), std::nullopt);
    fs::create_directories(dir / "home");
    fs::create_directories(data);
    launcher_path();  // made once per process, before any test reads standard error
    manager.emplace(session::runtime::load_sessions(data, [](const session::SessionEvent&) {}));
  }
  ~AgentMemoryTest() override { session::live::shutdown_sessions(*manager); }

  void switch_off(memory::settings::AgentFeature feature) {
    env.set(memory::settings::agent_feature_env(feature), "off");
  }
  std::optional<session::live::AgentContext> record() {
    auto lock = session::live::lock_registry(*manager);
    return (*manager)->registry.agent_context;
  }
  std::vector<std::string> token_args() {
    auto lock = session::live::lock_registry(*manager);
    return (*manager)->registry.claude_extra_args;
  }
  std::optional<std::string> instructions() {
    auto lock = session::live::lock_registry(*manager);
    return (*manager)->registry.instructions_text;
  }
  // apply_memory_to_sessions with its standard error.
  std::string apply_memory() {
    ::testing::internal::CaptureStderr();
    apply_memory_to_sessions(*manager);
    return ::testing::internal::GetCapturedStderr();
  }

  testing::TempDir dir;
  fs::path data = dir / "data";
  testing::ScopedEnv env;
  std::optional<session::live::SessionManager> manager;
};

TEST_F(AgentMemoryTest, InstructionTextFollowsTheWebTestsSwitch) {
  const std::string qb = launcher_path();
  apply_agent_instructions(*manager);
  EXPECT_EQ(instructions(), testing_text(qb, (data / "browser-recording.side").string()));

  switch_off(memory::settings::AgentFeature::web_tests);
  apply_agent_instructions(*manager);
  EXPECT_EQ(instructions(), notification_text(qb));
  EXPECT_EQ(agent_instructions_text(), notification_text(qb));  // the same text again: nothing piles up
}

TEST_F(AgentMemoryTest, RecordCarriesTheMemoryFilesAndTheQbServer) {
  // The test program has no qb beside it: the command is the one the agents' search path finds.
  const std::string qb = agents_qb_path(launcher_path(), [] { return session::live::login_path(); });
  EXPECT_EQ(apply_memory(), "");

  auto held = record();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->claude_args.size(), 4u);
  EXPECT_EQ(held->claude_args[0], "--mcp-config");
  EXPECT_EQ(held->claude_args[2], "--settings");
  EXPECT_TRUE(fs::is_regular_file(held->claude_args[1]));
  EXPECT_TRUE(fs::is_regular_file(held->claude_args[3]));
  EXPECT_FALSE(held->instructions.empty());
  ASSERT_EQ(held->mcp_servers.size(), 1u);
  EXPECT_EQ(held->mcp_servers[0].name, "quillbarrow");
  EXPECT_EQ(held->mcp_servers[0].command, qb);
  EXPECT_EQ(held->mcp_servers[0].args, std::vector<std::string>{"mcp"});
  EXPECT_TRUE(held->prompt_hook);
  EXPECT_TRUE(held->session_end_hook);

  // save_tokens is on by default: Claude tabs get the token settings file.
  auto tokens = token_args();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], "--settings");
  EXPECT_TRUE(fs::is_regular_file(tokens[1]));

  // Agents that take the desktop's instructions get them first, then the memory's.
  apply_agent_instructions(*manager);
  EXPECT_EQ(session::live::agent_extras(*manager).first, *instructions() + "\n\n" + held->instructions);

  // Applied again with nothing changed: the same files, unchanged, and nothing more in the folder.
  auto files_before = testing::read_file(held->claude_args[3]);
  auto count = [&] {
    return std::distance(fs::recursive_directory_iterator(data / "memory"), fs::recursive_directory_iterator());
  };
  auto entries = count();
  EXPECT_EQ(apply_memory(), "");
  auto again = record();
  EXPECT_EQ(again->claude_args, held->claude_args);
  EXPECT_EQ(again->instructions, held->instructions);
  EXPECT_EQ(testing::read_file(again->claude_args[3]), files_before);
  EXPECT_EQ(token_args(), tokens);
  EXPECT_EQ(count(), entries);

  // Switched off after it was on: new Claude tabs get no token settings.
  switch_off(memory::settings::AgentFeature::save_tokens);
  EXPECT_EQ(apply_memory(), "");
  EXPECT_EQ(token_args(), std::vector<std::string>{});
}

// A switch changed outside the app (here in the memory's .env file) reaches the sessions within a
// few of the watcher's 3-second ticks, both the memory values and the instruction text.
TEST_F(AgentMemoryTest, FeatureWatcherRenewsWhatTheSessionsHold) {
  apply_agent_instructions(*manager);
  EXPECT_EQ(apply_memory(), "");
  ASSERT_EQ(token_args().size(), 2u);
  start_feature_watcher(*manager);  // notes the switches as they are before it returns

  testing::write_file(data / "memory" / ".env", "QB_AGENT_SAVE_TOKENS=off\nQB_AGENT_WEB_TESTS=off\n");
  EXPECT_TRUE(testing::poll_until(
      [&] { return token_args().empty() && instructions() == notification_text(launcher_path()); }, 20s, 50ms));
}

TEST_F(AgentMemoryTest, UnwritableMemoryHomeKeepsWhatTheSessionsHeld) {
  EXPECT_EQ(apply_memory(), "");
  auto before = record();
  auto tokens = token_args();
  ASSERT_TRUE(before);

  // A plain file where the memory home should be: nothing can be written inside it.
  testing::write_file(dir / "blocked", "");
  env.set("QB_MEMORY_HOME", (dir / "blocked").string());
  fs::create_directories(dir / "agy");
  env.set("AGY_CONFIG_DIR", (dir / "agy" / "config").string());
  const std::string cause =
      "creating " + (dir / "blocked").string() + ": " + (dir / "blocked").string() + " is a file, not a folder";
  EXPECT_EQ(apply_memory(), "token settings not written: " + cause + "\nlearning memory is off: " + cause + "\n");

  auto after = record();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->claude_args, before->claude_args);
  EXPECT_EQ(after->instructions, before->instructions);
  EXPECT_EQ(token_args(), tokens);
  EXPECT_FALSE(fs::exists(dir / "agy" / "config"));  // Antigravity is not prepared either
}

TEST_F(AgentMemoryTest, AntigravityIsPreparedOnlyWhereItsFolderCanBe) {
  struct Case {
    const char* name;
    std::optional<std::string> config_dir;  // AGY_CONFIG_DIR, below the test folder
    bool parent_exists;
    std::string plugin;  // where the plug-in lands, below the test folder; empty: nowhere
  };
  const Case cases[] = {
      {"own folder whose parent exists", "agy/config", true, "agy/config/plugins/quillbarrow"},
      {"own folder without its parent", "agy/config", false, ""},
      {"home without .gemini", std::nullopt, false, ""},
      {"home with .gemini", std::nullopt, true, "home/.gemini/config/plugins/quillbarrow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "agy");
    fs::remove_all(dir / "home" / ".gemini");
    if (c.config_dir) env.set("AGY_CONFIG_DIR", (dir / *c.config_dir).string());
    else env.set("AGY_CONFIG_DIR", std::nullopt);
    fs::path parent = c.config_dir ? (dir / *c.config_dir).parent_path() : dir / "home" / ".gemini";
    if (c.parent_exists) fs::create_directories(parent);

    EXPECT_EQ(apply_memory(), "");
    if (c.plugin.empty()) {
      EXPECT_FALSE(fs::exists(parent));
    } else {
      EXPECT_TRUE(fs::is_directory(dir / c.plugin));
      EXPECT_FALSE(fs::is_empty(dir / c.plugin));
    }
  }
}

TEST(AgentsQbPath, AbsoluteLauncherElseTheSearchPath) {
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "bin");
  testing::write_file(dir / "bin" / "qb", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "qb", fs::perms(0755));
  const std::string search = (dir / "empty").string() + ":" + (dir / "bin").string();
  struct Case {
    std::string launcher;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/opt/quillbarrow/bin/qb", search, "/opt/quillbarrow/bin/qb"},  // even with another qb on the path
      {"qb", search, (dir / "bin" / "qb").string()},
      {"qb", (dir / "empty").string(), "qb"},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto search_path = [&] {
      ++asked;
      return c.path;
    };
    EXPECT_EQ(agents_qb_path(c.launcher, search_path), c.expected) << c.launcher << " " << c.path;
    // An absolute launcher needs no search path, which may cost a login shell's run.
    EXPECT_EQ(asked, c.launcher.starts_with("/") ? 0 : 1) << c.launcher;
  }
}

// The qb that the session-end callback runs, standing in as a script that notes its arguments.
class SessionEndTest : public AgentMemoryTest {
 protected:
  SessionEndTest() {
    testing::write_file(qb, "#!/bin/sh\necho \"$@\" >> '" + (dir / "worker-calls").string() + "'\n");
    fs::permissions(qb, fs::perms(0755));
  }
  std::vector<memory::ledger::PendingSession> pending() {
    auto config = memory::settings::load_memory_config();
    auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(config));
    return memory::ledger::pending_sessions(ledger);
  }
  // The worker's arguments once it has written its line (it is started detached).
  std::string worker_calls() {
    std::string calls;
    // The caller compares the calls seen.
    (void)testing::poll_until([&] {
      calls = fs::exists(dir / "worker-calls") ? testing::read_file(dir / "worker-calls") : "";
      return calls.ends_with('\n');
    });
    return calls;
  }

  fs::path qb = dir / "qb-stand-in";
};

TEST_F(SessionEndTest, QueuesTheSessionAndStartsTheWorker) {
  on_session_end(memory::settings::load_memory_config(), qb.string(), "s-1", "/work/project");
  auto queued = pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, "s-1");
  EXPECT_EQ(queued[0].cwd, "/work/project");
  EXPECT_EQ(worker_calls(), "memory worker --phase=end\n");
}

TEST_F(SessionEndTest, WritebackOffQueuesNothing) {
  switch_off(memory::settings::AgentFeature::writeback);
  on_session_end(memory::settings::load_memory_config(), qb.string(), "s-1", "/work/project");
  EXPECT_TRUE(pending().empty());
}

TEST_F(SessionEndTest, QueueFailureStartsNoWorker) {
  // The ledger's place is taken by a folder: the session cannot be queued.
  fs::create_directories(memory::settings::ledger_path(memory::settings::load_memory_config()));
  // A worker would be started before the call returns.
  const auto before = testing::own_children();
  on_session_end(memory::settings::load_memory_config(), qb.string(), "s-1", "/work/project");
  EXPECT_EQ(testing::own_children(), before);
  EXPECT_FALSE(fs::exists(dir / "worker-calls"));
}

TEST_F(AgentMemoryTest, PromptRecallOffOrEmptyGivesNothing) {
  EXPECT_EQ(apply_memory(), "");
  auto hook = record()->prompt_hook;
  const fs::path ledger = memory::settings::ledger_path(memory::settings::load_memory_config());

  switch_off(memory::settings::AgentFeature::prompt_recall);
  fs::remove(ledger);
  EXPECT_EQ(hook(dir.path().string(), "fix the login page"), std::nullopt);
  EXPECT_EQ(recall_for_prompt(dir.path().string(), "fix the login page"), std::nullopt);
  EXPECT_FALSE(fs::exists(ledger));  // off: the ledger is not touched

  // On, with nothing learned yet: the digest says so, unchanged.
  env.set(memory::settings::agent_feature_env(memory::settings::AgentFeature::prompt_recall), std::nullopt);
  const std::string digest = "Learning memory for project `" + memory::ledger::project_of_dir(dir.path().string()) +
                             "`.\nNo learnings recorded yet for this project.\nRecord what worked and what didn't "
                             "with the memory_record tool (leave out space unless the whole team should reuse it, "
                             "team, or it must stay on this machine, private; for an approach that failed, give why "
                             "it failed and what to do instead). Search for more with the memory_search tool.";
  EXPECT_EQ(hook(dir.path().string(), "fix the login page"), digest);
  EXPECT_EQ(recall_for_prompt(dir.path().string(), "fix the login page"), digest);

  // A ledger that cannot be opened: nothing, and no error escapes.
  fs::remove(ledger);
  fs::create_directories(ledger);
  EXPECT_EQ(hook(dir.path().string(), "fix the login page"), std::nullopt);
  EXPECT_EQ(recall_for_prompt(dir.path().string(), "fix the login page"), std::nullopt);
}

}  // namespace
}  // namespace qb::desktop::app
