// Agent processes: the identification rules, and the facts /proc gives about a real child.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_agent.hpp"
#include "platform/proc/child_process.hpp"
#include "session/agents/process_info.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents {
namespace {
using Words = std::vector<std::string>;

// Each row gives a command line and the agent it should be taken for. Subcommands and one-shot
// flags such as "-p" or "--print" mean that no interactive agent is running, so they give no
// result.
TEST(AgentProcesses, Identification) {
  struct Case {
    Words words;
    std::optional<DetectedAgent> expected;
  };
  const DetectedAgent claude{CliEngine::claude, std::nullopt};
  // The program is judged by its base name, without case or ".exe" for Claude.EXE, and a script
  // run by node or bash is judged by the script's path. A flag's value may follow as its own word
  // or after an equals sign, but a word that begins with a dash is not taken for a session id:
  // "--resume --verbose" finds claude without one.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"claude"}, claude},
      {{"/usr/local/bin/claude", "--session-id", "X"}, DetectedAgent{CliEngine::claude, "X"}},
      {{"claude", "--resume=abc"}, DetectedAgent{CliEngine::claude, "abc"}},
      {{"claude", "--resume", "--verbose"}, claude},
      {{"claude", "mcp"}, std::nullopt},
      {{"claude", "__internal"}, std::nullopt},
      {{"claude", "-p", "hi"}, std::nullopt},
      {{"claude", "x"}, claude},  // one character: not a subcommand
      {{"C:\\Program Files\\Claude.EXE"}, claude},
      {{"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "-r", "s"}, DetectedAgent{CliEngine::claude, "s"}},
      {{"node", "cli.js"}, std::nullopt},
      {{"bash", "/home/u/bin/agy"}, DetectedAgent{CliEngine::antigravity, std::nullopt}},
      {{"kiro-cli", "chat", "--resume-id", "X"}, DetectedAgent{CliEngine::kiro, "X"}},
      {{"kiro-cli", "chat", "--no-interactive"}, std::nullopt},
      {{"kiro-cli", "chat", "--list-sessions"}, std::nullopt},
      {{"kiro-cli"}, std::nullopt},
      {{"kiro-cli-chat", "--resume-id=Y"}, DetectedAgent{CliEngine::kiro, "Y"}},
      {{"agy"}, DetectedAgent{CliEngine::antigravity, std::nullopt}},
      {{"agy", "--conversation", "c"}, DetectedAgent{CliEngine::antigravity, "c"}},
      {{"agy", "--prompt=hi"}, std::nullopt},
      {{"agy", "--print"}, std::nullopt},
      {{"agy", "run"}, std::nullopt},
      {{"vim", "--session-id", "x"}, std::nullopt},
  };
  // Prints the words of the failing row, since the loop would otherwise not show which one it was.
  for (const Case& c : cases) EXPECT_EQ(identify_agent(c.words), c.expected) << ::testing::PrintToString(c.words);
  // Leading dashes are removed and, with the ".exe" ending, the case is folded as well.
  EXPECT_EQ(program_name("--Claude.Exe"), "claude");
  EXPECT_EQ(program_name("/usr/bin/Kiro-Cli"), "Kiro-Cli");  // no ".exe": unchanged
  // The flag is present and its value is an empty word, so the answer is an empty string, neither
  // "no value" nor the next word "x".
  EXPECT_EQ(flag_value({"-r", "", "x"}, {"--resume", "-r"}), "");
}

TEST(AgentProcesses, FactsOfARealChildFromProc) {
  qb::testing::FakeAgent fake("[tui]\nsleep 20000\n", "kiro-cli");
  SpawnOptions options;
  // The space inside the id shows that arguments are kept apart exactly as passed and not split at
  // blanks.
  options.argv = {fake.program().string(), "chat", "--resume-id", "k 1"};
  for (const auto& [name, value] : fake.env()) options.env.emplace_back(name, value);
  const Time before = now() - std::chrono::seconds(1);
  ChildProcess child = ChildProcess::spawn(options);
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  // The facts may be read only once the fake reports its start, because then its own program is
  // certainly running under this pid.
  ASSERT_TRUE(fake.wait_for("start"));

  ProcessSnapshot snapshot = process_snapshot();
  ASSERT_TRUE(snapshot.contains(pid));
  EXPECT_EQ(snapshot[pid].parent_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(snapshot[pid].exe_name, "kiro-cli");
  EXPECT_EQ(find_agent_child(snapshot, static_cast<uint32_t>(::getpid())), pid);
  // Process 1 normally belongs to root, so an ordinary user must not see it in the snapshot. For
  // root the condition cannot hold and nothing is checked.
  EXPECT_FALSE(snapshot.contains(1) && ::getuid() != 0);  // other users' processes are left out

  std::optional<Time> started = process_start_time(pid);
  ASSERT_TRUE(started);
  EXPECT_GE(*started, before - std::chrono::seconds(1));
  EXPECT_LE(*started, now() + std::chrono::seconds(1));
  const Words argv = {fake.program().string(), "chat", "--resume-id", "k 1"};
  EXPECT_EQ(process_command_line(pid), argv);
  EXPECT_EQ(identify_agent(*process_command_line(pid)), (DetectedAgent{CliEngine::kiro, "k 1"}));

  child.kill();
  // A killed child keeps its /proc entry until it is waited for, so this has to come before the
  // checks that its facts are gone.
  child.wait();
  EXPECT_EQ(process_start_time(pid), std::nullopt);
  EXPECT_EQ(process_command_line(pid), std::nullopt);  // gone: not served from the cache
}

// A process that ends between the listing of /proc and the reading of its files fails that read
// ("No such process"): it is left out, and the scan goes on.
TEST(AgentProcesses, ProcessesEndingDuringAScanAreLeftOut) {
  SpawnOptions options;
  // The shell starts one very short process after another, so that some end in the middle of a
  // scan.
  options.argv = {"/bin/sh", "-c", "while :; do /bin/true; done"};
  ChildProcess churn = ChildProcess::spawn(options);
  // A failed ASSERT returns from the test at once; the destructor still ends the endless loop
  // then. It holds a reference, so `churn` must be declared before it.
  struct Ended {
    ChildProcess& child;
    ~Ended() { child.kill_and_reap(); }
  } ended{churn};
  // Whether a process ends at the critical moment is chance, hence the many scans.
  for (int i = 0; i < 1500; ++i) {
    ProcessSnapshot snapshot;
    ASSERT_NO_THROW(snapshot = process_snapshot()) << "scan " << i;
    for (const auto& [pid, entry] : snapshot) {
      if (entry.parent_pid != static_cast<uint32_t>(churn.pid())) continue;
      // The child may be gone by now, so either answer is fine and the result is ignored; only an
      // exception fails the test.
      ASSERT_NO_THROW(process_start_time(pid));
      ASSERT_NO_THROW(process_command_line(pid));
    }
  }
}

TEST(AgentProcesses, TheSmallestAgentChildWins) {
  // Each entry is a pid with its parent and program name. Under 10, pid 15 is the smallest but is
  // no agent, and 12 is an agent under another parent. That leaves 20 and 30, so 20 wins, its
  // capital letters notwithstanding.
  ProcessSnapshot snapshot = {{10, {1, "bash"}}, {30, {10, "agy"}}, {20, {10, "CLAUDE"}}, {15, {10, "node"}}, {12, {99, "claude"}}};
  EXPECT_EQ(find_agent_child(snapshot, 10), 20u);
  // The only child of 1 is bash; the agents further down are grandchildren and are not searched.
  EXPECT_EQ(find_agent_child(snapshot, 1), std::nullopt);
}

}  // namespace
}  // namespace qb::session::agents
