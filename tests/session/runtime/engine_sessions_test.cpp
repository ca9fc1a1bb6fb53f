// Coding agents other than Claude Code through the whole runtime, played by the fake agent
// under each program's name: terminal starts with each engine's words, failures shown in the
// tab, the discovery of Kiro's and Antigravity's own session ids, and agents typed into a real
// shell tab recognised and their transcripts watched.
#include <signal.h>

#include <thread>

#include "fakes/fake_agent.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/questions.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/poll.hpp"

namespace qb::session::runtime::test {
namespace {
namespace fs = std::filesystem;
using qb::testing::FakeAgent;
using Words = std::vector<std::string>;

// An RFC 3339 time `offset` from now.
std::string time_from_now(std::chrono::seconds offset) { return rfc3339_z(now() + offset); }

// One fake program stands behind all the agents through links with their names. It logs the name
// it was started under as `agent`, and by that the tests tell the starts apart. The settings name
// the links by full path for the terminal commands.
class EngineSessions : public RuntimeTest {
 protected:
  EngineSessions() : fake("[tui]\nprintln ready\n[list]\n", "kiro-cli") {
    // fake.program() is a link itself. Reading where it points lets the five new links lead
    // straight to the built program; read_symlink throws if it is not a link.
    const fs::path built = fs::read_symlink(fake.program());
    for (const char* name : {"agy", "opencode", "codex", "grok", "claude"}) fs::create_symlink(built, fake.bin() / name);
    for (const auto& [name, value] : fake.env()) env.set(name, *value);
    env.set("AGY_CONFIG_DIR", (temp / "agy").string());
    env.set("CLAUDE_CONFIG_DIR", (temp / "claude").string());
    const std::string bin = fake.bin().string();
    change_settings([&](model::Settings& s) {
      // The first word list of an engine is its protocol command for chat mode, the second its
      // terminal command. The gaps are needed by the tests: codex has no protocol words, acp-only
      // has no terminal words, and ghost names a program that is not there. "mine" runs the grok
      // link with words of its own.
      s.engines = {
          {"kiro", "Kiro", {"kiro-cli", "acp"}, {bin + "/kiro-cli", "chat"}, ".kiro/steering"},
          {"antigravity", "Antigravity", {bin + "/agy", "acp"}, {bin + "/agy"}, "AGENTS.md"},
          {"opencode", "OpenCode", {"opencode", "acp"}, {bin + "/opencode"}, "AGENTS.md"},
          {"codex", "Codex", {}, {bin + "/codex"}, "AGENTS.md"},
          {"grok", "Grok", {}, {bin + "/grok"}, "AGENTS.md"},
          {"mine", "Mine", {}, {bin + "/grok", "--model", "x"}, std::nullopt},
          {"ghost", "Ghost", {}, {"ghost-agent-that-is-not-installed"}, std::nullopt},
          {"acp-only", "Protocol Only", {"opencode", "acp"}, {}, std::nullopt},
      };
    });
  }

  SessionInfo start(const std::string& engine) {
    CreateArgs args;
    args.folder = work.string();
    args.agent = true;
    args.engine = engine;
    return create_session(manager, args);
  }
  // The argv of the fake's `n`th start (1-based) as `agent`.
  Words argv_of(const std::string& agent, size_t n = 1) {
    size_t seen = 0;
    for (const auto& e : fake.events("start")) {
      if (e["agent"] == agent && ++seen == n) return e["argv"].get<Words>();
    }
    return {"<not started>"};
  }
  // `total` counts the starts of all agents since the test began, not those of the latest one.
  bool wait_for_start(size_t total) { return fake.wait_for("start", total); }
  template <typename F>
  auto with_session(const std::string& id, F&& f) {
    // `f` runs under the registry lock, so it must not call anything that takes the lock again.
    // The plain auto return type hands back a copy, which can be used after the lock has gone.
    auto lock = lock_registry(manager);
    return f(require_session(manager->registry, id));
  }
  // Waits until `done` holds for the session (checked every 50 ms).
  bool wait_session(const std::string& id, const std::function<bool(const live::LiveSession&)>& done,
                    std::chrono::milliseconds limit = 15s) {
    // The lock is taken anew for each check and dropped in between, so that the runtime can make
    // the change being waited for.
    return qb::testing::poll_until([&] { return with_session(id, [&](live::LiveSession& s) { return done(s); }); }, limit, 50ms);
  }
  size_t count_of(const std::string& id, const std::string& type) { return count_in(events.all(), id, type); }
  // The same inside an EventLog::wait predicate (which holds the log's lock).
  static size_t count_in(const std::vector<SessionEvent>& all, const std::string& id, const std::string& type) {
    size_t n = 0;
    for (const SessionEvent& e : all) n += event_id(e) == id && event_type(e) == type;
    return n;
  }

  FakeAgent fake;
};

TEST_F(EngineSessions, EachEngineStartsInItsTerminalWithItsWords) {
  // The yolo mode is what puts the words that skip the permission questions into the argv; the
  // context set below brings the agent profile. Both have to be in place before the start, when
  // the command is put together.
  change_settings([](model::Settings& s) { s.permissions = grading::Mode::yolo; });
  live::AgentContext context;
  context.instructions = "Remember the tests.";
  context.mcp_servers = {{"quillbarrow", "/usr/bin/qb", {"mcp"}}};
  set_agent_context(manager, context);

  const SessionInfo kiro = start("kiro");
  ASSERT_TRUE(wait_for_start(1));
  // The two trust words come from the yolo mode and --agent from the profile. Without either, Kiro
  // starts with the bare "chat", as the next test shows.
  EXPECT_EQ(argv_of("kiro-cli"), (Words{"chat", "--trust-all-tools", "--trust-workspace", "--agent", "quillbarrow"}));
  EXPECT_TRUE(fs::exists(home / ".kiro/agents/quillbarrow.json"));
  const SessionInfo agy = start("antigravity");
  ASSERT_TRUE(wait_for_start(2));
  EXPECT_EQ(argv_of("agy"), (Words{"--dangerously-skip-permissions", "--agent", "quillbarrow"}));
  EXPECT_TRUE(fs::exists(temp / "agy/plugins/quillbarrow/hooks.json"));
  EXPECT_TRUE(fs::exists(temp / "agy/mcp_config.json"));

  // Known engine sessions are resumed.
  with_session(kiro.id, [](live::LiveSession& s) { s.engine_session = "k-9"; });
  with_session(agy.id, [](live::LiveSession& s) { s.engine_session = "c-9"; });
  open_session(manager, kiro.id);
  open_session(manager, agy.id);
  ASSERT_TRUE(wait_for_start(4));
  EXPECT_EQ(argv_of("kiro-cli", 2),
            (Words{"chat", "--trust-all-tools", "--trust-workspace", "--agent", "quillbarrow", "--resume-id", "k-9"}));
  EXPECT_EQ(argv_of("agy", 2), (Words{"--dangerously-skip-permissions", "--agent", "quillbarrow", "--conversation", "c-9"}));

  // Three more starts make seven. These engines get neither permission words nor a profile,
  // although yolo and the context are still set. The engine "grok" itself is not started here, so
  // the first start under that name belongs to "mine".
  start("opencode");
  start("codex");
  start("mine");
  ASSERT_TRUE(wait_for_start(7));
  EXPECT_EQ(argv_of("opencode"), Words{});
  EXPECT_EQ(argv_of("codex"), Words{});
  EXPECT_EQ(argv_of("grok"), (Words{"--model", "x"}));
  EXPECT_TRUE(events.wait_for_text(kiro.id, "ready\r\n"));
  EXPECT_TRUE(events.wait_for_status(kiro.id, Status::ready));
}

TEST_F(EngineSessions, KiroWithoutInstructionsOrServersAndNotYolo) {
  const SessionInfo kiro = start("kiro");
  ASSERT_TRUE(wait_for_start(1));
  EXPECT_EQ(argv_of("kiro-cli"), Words{"chat"});
  // With no instructions and no servers there is nothing to put in a profile, so not even its
  // folder is made.
  EXPECT_FALSE(fs::exists(home / ".kiro/agents"));
  start("antigravity");
  ASSERT_TRUE(wait_for_start(2));
  EXPECT_EQ(argv_of("agy"), (Words{"--agent", "quillbarrow"}));  // the plug-in is written all the same
}

TEST_F(EngineSessions, KiroStartsWithoutTheProfileWhenItCannotBeWritten) {
  // A plain file in the place of the folder makes the creation of .kiro/agents fail with "Not a
  // directory", whoever runs the test.
  qb::testing::write_file(home / ".kiro", "a file where the folder goes");
  live::AgentContext context;
  context.instructions = "Remember.";
  set_agent_context(manager, context);
  ::testing::internal::CaptureStderr();
  start("kiro");
  // The result is kept until the capture has ended. An assertion that failed before that would
  // leave the test with stderr still captured.
  const bool started = wait_for_start(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);
  EXPECT_EQ(argv_of("kiro-cli"), Words{"chat"});
  EXPECT_NE(err.find("Kiro agent profile not written, starting Kiro without memory: create " +
                     (home / ".kiro/agents").string() + ": Not a directory (os error 20)\n"),
            std::string::npos)
      << err;
}

TEST_F(EngineSessions, ChatModeStartsTheProtocolCommandOfTheEngine) {
  // Without this, chat mode would stop at the trust question and the agent would not start.
  trust_folder(manager, work);
  change_settings([](model::Settings& s) { s.mode = Mode::chat; });
  start("antigravity");
  ASSERT_TRUE(wait_for_start(1));
  EXPECT_EQ(fake.events("start")[0]["mode"], "acp");
  EXPECT_EQ(argv_of("agy"), (Words{"acp", "--agent", "quillbarrow"}));

  const SessionInfo codex = start("codex");  // configured without protocol words
  // Held to the end of the test, because `s` refers into the registry. No wait is needed first:
  // the start fails before create_session returns.
  auto lock = lock_registry(manager);
  const live::LiveSession& s = require_session(manager->registry, codex.id);
  ASSERT_EQ(s.chat_log.size(), 1u);
  EXPECT_EQ(write_chat_item(s.chat_log[0]), R"({"kind":"notice","text":"Could not start the agent: the agent has no command"})");
  EXPECT_EQ(s.info.status, Status::exited);
}

TEST_F(EngineSessions, FailedStartsAreShownInTheTab) {
  struct Case {
    std::string engine;
    std::string error;
  };
  const Case cases[] = {
      {"ghost", "Ghost is not installed (ghost-agent-that-is-not-installed not found)"},
      {"acp-only", "Protocol Only has no terminal UI; use chat mode"},
      {"nope", "no coding agent called nope"},
  };
  for (const Case& c : cases) {
    const SessionInfo info = start(c.engine);
    // The failure is written to the tab in red (ESC [31m, then ESC [0m to go back), and it is
    // there as soon as start() returns. An unknown engine such as "nope" also gets a tab with the
    // message instead of an exception.
    EXPECT_EQ(events.terminal_text(info.id), "\x1b[31mCould not start the agent: " + c.error + "\x1b[0m\r\n");
    EXPECT_EQ(session_info(manager, info.id)->status, Status::exited);
  }
}

TEST_F(EngineSessions, KiroAndAntigravityTabsLearnTheirOwnIds) {
  // Set here and not in the constructor because the times depend on the clock. The tab starts
  // between the two: k-old was last updated a minute before it and k-new is dated one second
  // ahead, so k-new is the one to take.
  fake.set_scenario("[tui]\nprintln ready\n[list]\nprint [{\"sessions\":[{\"sessionId\":\"k-old\",\"updatedAt\":\"" +
                    time_from_now(-60s) + "\"},{\"sessionId\":\"k-new\",\"updatedAt\":\"" + time_from_now(1s) +
                    "\"}]}]\n");
  const SessionInfo kiro = start("kiro");
  const SessionInfo agy = start("antigravity");
  const SessionInfo marker = open_shell();
  // Both agents must be running before the conversation below is written, so that its time falls
  // after the start of the tab.
  ASSERT_TRUE(wait_for_start(2));
  ASSERT_TRUE(events.wait_for_status(marker.id, Status::ready));
  const fs::path brain = home / ".gemini/antigravity-cli/brain";
  qb::testing::write_file(brain / "c-new/.system_generated/logs/transcript.jsonl", "{}\n");
  fs::create_directories(brain / "c-old");
  // Dated an hour back, long before the tab was opened, so it does not count as the tab's
  // conversation.
  fs::last_write_time(brain / "c-old", fs::file_time_type::clock::now() - std::chrono::hours(1));

  ASSERT_TRUE(wait_session(kiro.id, [](const live::LiveSession& s) { return s.engine_session == "k-new"; }));
  ASSERT_TRUE(wait_session(agy.id, [](const live::LiveSession& s) { return s.engine_session == "c-new"; }));
  // Saved too: sessions.json is written once the change has let go of the registry.
  EXPECT_TRUE(qb::testing::poll_until(
      [&] { return qb::testing::read_file(data / "sessions.json").find("\"k-new\"") != std::string::npos; }));

  // The Kiro tab's transcript is watched now: its first size raises nothing, each change one reset.
  const fs::path messages = home / ".kiro/sessions/g/k-new/messages.jsonl";
  qb::testing::write_file(messages, "{}\n");
  ASSERT_TRUE(watcher_looked(marker.id));
  EXPECT_EQ(count_of(kiro.id, "chat_reset"), 0u);
  qb::testing::write_file(messages, "{}\n{}\n");
  EXPECT_TRUE(events.wait([&](const auto& all) { return count_in(all, kiro.id, "chat_reset") == 1; }));
  // One more look at the unchanged file shows that the reset is not raised again.
  ASSERT_TRUE(watcher_looked(marker.id));
  EXPECT_EQ(count_of(kiro.id, "chat_reset"), 1u);
}

TEST_F(EngineSessions, AgentsTypedIntoAShellTabAreRecognisedAndWatched) {
  const std::string claude_id = "0b6f3c52-1e0a-4f7e-9d3a-2c1b5e6f7a8b";
  // The project folder is not the one of the shell's folder, so the transcript has to be found by
  // the id given on the command line.
  const fs::path transcript = temp / "claude/projects/-elsewhere" / (claude_id + ".jsonl");
  qb::testing::write_file(transcript, "{}\n");
  // bash puts its terminal back in order after a killed agent left it raw, as a user's shell does.
  env.set("SHELL", "/bin/bash");
  const SessionInfo shell = open_shell();
  const SessionInfo marker = open_shell();
  ASSERT_TRUE(events.wait_for_status(shell.id, Status::ready));
  ASSERT_TRUE(events.wait_for_status(marker.id, Status::ready));

  // Three answers are possible: "none" without an agent, "kiro:?" when the agent is known but its
  // session is not yet, and "kiro:k-shell" once both are.
  auto agent_of = [&](const live::LiveSession& s) -> std::string {
    if (!s.info.cli_agent) return "none";
    return std::string(word(s.info.cli_agent->engine)) + ":" + s.cli_agent_session.value_or("?");
  };
  auto wait_agent = [&](const std::string& wanted) {
    return wait_session(shell.id, [&](const live::LiveSession& s) { return agent_of(s) == wanted; }, 10s);
  };
  auto end_agent = [&] {
    const uint32_t pid = with_session(shell.id, [](live::LiveSession& s) { return s.discovery ? s.discovery->pid : 0u; });
    // Needed before the kill: pid 0 would send the signal to the whole process group, the test
    // included.
    ASSERT_NE(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The shell has to have its terminal back before the next command is typed into it.
    ASSERT_TRUE(wait_agent("none"));
  };

  // The CR is the Enter key that makes the shell run the line.
  write_to_terminal(manager, shell.id, (fake.bin() / "claude").string() + " --session-id " + claude_id + "\r");
  ASSERT_TRUE(wait_agent("claude:" + claude_id));
  // The scan's events go out once it has let go of the registry, a moment after what it found.
  EXPECT_TRUE(events.wait([&](const auto& all) { return count_in(all, shell.id, "chat_reset") >= 1; }));
  ASSERT_TRUE(watcher_looked(marker.id));  // the watcher has seen the transcript's first size
  // Clears the reset raised when the agent was found, so the count below starts from zero. It
  // comes after the watcher's look, as the growth has to be measured against a size already seen.
  events.clear();
  qb::testing::write_file(transcript, "{}\n{}\n");
  EXPECT_TRUE(events.wait([&](const auto& all) { return count_in(all, shell.id, "chat_reset") == 1; }));
  ASSERT_TRUE(watcher_looked(marker.id));
  EXPECT_EQ(count_of(shell.id, "chat_reset"), 1u);
  end_agent();
  EXPECT_TRUE(events.wait([&](const auto& all) {
    // The event may name the shell's session or none at all, so both are counted.
    return count_in(all, shell.id, "sessions_changed") + count_in(all, "", "sessions_changed") >= 1;
  }));

  // Kiro: its session is found in ~/.kiro/sessions by folder and time.
  write_to_terminal(manager, shell.id, (fake.bin() / "kiro-cli").string() + " chat\r");
  ASSERT_TRUE(wait_agent("kiro:?")) << with_session(shell.id, agent_of) << events.terminal_text(shell.id);
  // Written after the agent was seen with its session unknown, so the time is later than its
  // start, and the path is the folder of the shell. Both have to fit for k-shell to be taken.
  qb::testing::write_file(home / ".kiro/sessions/g/k-shell/session.json",
                          Json{{"id", "k-shell"}, {"workspacePaths", {work.string()}}, {"lastModifiedAt", time_from_now(0s)}}.dump());
  ASSERT_TRUE(wait_agent("kiro:k-shell"));
  end_agent();

  // Antigravity: the newest conversation of its brain folder.
  write_to_terminal(manager, shell.id, (fake.bin() / "agy").string() + "\r");
  ASSERT_TRUE(wait_agent("antigravity:?"));
  // The folder name c-shell becomes the session id; the transcript's content plays no part in it.
  qb::testing::write_file(home / ".gemini/antigravity-cli/brain/c-shell/.system_generated/logs/transcript.jsonl", "{}\n");
  ASSERT_TRUE(wait_agent("antigravity:c-shell"));
  end_agent();
}

}  // namespace
}  // namespace qb::session::runtime::test
