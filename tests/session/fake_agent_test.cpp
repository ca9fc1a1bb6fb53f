// The fake coding agent itself (a test tool): how its name and arguments choose the agent and
// mode, and that its chat and terminal modes do what their scenario says and log what they get.
// Its menus and cursor question are exercised through the screen model in
// terminal/screen_readings_test.cpp.
#include <gtest/gtest.h>

#include "fakes/fake_agent.hpp"
#include "testing/testing.hpp"

namespace qb::testing {
namespace {

// Runs the agent to its end with the scenario and log passed through the environment. The input is
// given whole and then closed, and the time limit keeps a scenario that waits forever from hanging
// the tests.
ProcessResult run_fake(const FakeAgent& fake, const std::vector<std::string>& args, const std::string& input = "") {
  ProcessOptions options;
  for (const auto& [name, value] : fake.env()) options.env[name] = value;
  options.stdin_text = input;
  options.timeout_seconds = 20;
  std::vector<std::string> argv = {fake.program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

TEST(FakeAgent, ChatModeSpeaksStreamJsonLines) {
  // `{session_id}` is filled from the `--resume` argument. `raw` adds no newline of its own, so
  // the half line, the flood and the escaped newline form one long line. Its 70000 bytes are more
  // than a Linux pipe holds by default (65,536), so the runner has to read while the agent is
  // still writing.
  FakeAgent fake(
      "log-env FAKE_AGENT_UNSET\n"
      "[chat]\n"
      "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{session_id}\"}\n"
      "read user\n"
      "emit {\"type\":\"result\",\"is_error\":false}\n"
      "raw half a line\n"
      "flood 70000\n"
      "raw \\n\n"
      "read\n"
      "stderr something went wrong\\tbadly\n"
      "exit 1\n");
  const std::string user = R"({"message":{"content":"hi","role":"user"},"type":"user"})";
  // The script reads twice, so "third" stays unread when it exits.
  ProcessResult result = run_fake(fake, {"-p", "--input-format", "stream-json", "--resume", "S-1"}, user + "\nsecond\nthird\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"S-1\"}\n{\"type\":\"result\",\"is_error\":false}\n"
                        "half a line" + std::string(70000, 'x') + "\n");
  EXPECT_EQ(result.err, "something went wrong\tbadly\n");

  std::vector<nlohmann::json> inputs = fake.events("input");
  ASSERT_EQ(inputs.size(), 2u);  // it stopped reading at its exit
  // The log keeps the line as it was sent, not parsed and written again.
  EXPECT_EQ(inputs[0]["line"], user);
  EXPECT_EQ(inputs[1]["line"], "second");
  std::vector<nlohmann::json> start = fake.events("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["mode"], "chat");
  EXPECT_EQ(start[0]["argv"], nlohmann::json({"-p", "--input-format", "stream-json", "--resume", "S-1"}));
  // A variable that is asked for but not set is logged as null rather than left out.
  EXPECT_EQ(start[0]["env"], nlohmann::json({{"FAKE_AGENT_UNSET", nullptr}}));
  EXPECT_EQ(fake.events("exit")[0]["code"], 1);
}

TEST(FakeAgent, ChatModeReadsUntilItsInputEndsAndChecksTypes) {
  // There is no `read` step: after its last step the agent goes on reading and logging until the
  // input ends, then exits with 0.
  FakeAgent fake("[chat]\nemit {}\n");
  ProcessResult result = run_fake(fake, {"-p", "--input-format", "stream-json"}, "a\nb\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fake.events("input").size(), 2u);

  fake.set_scenario("[chat]\nread control_response\nemit {}\n");
  // A line of the wrong type ends the run with status 3 before the `emit`, so nothing reaches
  // standard output.
  result = run_fake(fake, {"-p", "--input-format", "stream-json"}, "{\"type\":\"user\"}\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "expected control_response, got {\"type\":\"user\"}\n");
  EXPECT_EQ(result.out, "");
  result = run_fake(fake, {"-p", "--input-format", "stream-json"}, "");
  EXPECT_EQ(result.status, 0);  // its input ended before the line came
}

TEST(FakeAgent, TheNameAndTheArgumentsChooseAgentAndMode) {
  FakeAgent fake("[title]\nprint a title\\n\n[tui]\nprintln shown\n[chat]\nemit {}\n");
  // `-p` alone chooses the title mode, `-p` with stream-json input the chat mode, and arguments
  // without `-p` the terminal mode.
  EXPECT_EQ(run_fake(fake, {"-p", "--model", "haiku", "request"}).out, "a title\n");
  EXPECT_EQ(run_fake(fake, {"-p", "--input-format", "stream-json"}).out, "{}\n");
  ProcessResult tui = run_fake(fake, {"--session-id", "x"}, "typed");  // not a terminal: runs anyway
  EXPECT_EQ(tui.status, 0);
  // Terminal mode ends lines with a carriage return and a newline, unlike the chat lines above.
  EXPECT_EQ(tui.out, "shown\r\n");
  std::vector<std::string> modes;
  // The log goes on across runs of the same fake, so the three starts are found together and in
  // order.
  for (const nlohmann::json& start : fake.events("start")) modes.push_back(start["mode"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"title", "chat", "tui"}));
  EXPECT_EQ(fake.events("input")[0]["bytes"], "typed");

  // The second argument is the name the program runs under, and that name chooses the agent.
  // Status 2 stands for a setup the fake can't play.
  FakeAgent other("[chat]\n", "nobody");
  ProcessResult unknown = run_fake(other, {});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "fake_agent: no agent is named nobody\n");

  // An empty optional takes the variable out of the child's environment.
  ProcessResult bad = run_process({fake.program().string()}, ProcessOptions{{{"FAKE_AGENT_SCENARIO", std::nullopt}}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "fake_agent: FAKE_AGENT_SCENARIO is not set\n");
  fake.set_scenario("[tui]\nfly away\n");
  ProcessResult wrong = run_fake(fake, {});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "fake_agent: line 2: no step \"fly\" in tui mode\n");
}

TEST(FakeAgent, TheOtherAgentsPlayTheirTerminalUisAndKirosListing) {
  // All agents share one scenario. The two sections differ in output and exit status, so each case
  // shows which section was played.
  const std::string scenario = "[tui]\nprintln ui\n[list]\nprint [{\"sessions\":[]}]\nexit 3\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Only the listing arguments lead kiro-cli to `[list]`, which ends with status 3 and prints no
  // newline.
  const Case cases[] = {
      {"kiro-cli", {"chat", "--trust-all-tools"}, 0, "ui\r\n"},
      {"kiro-cli", {"chat", "--list-sessions", "-f", "json"}, 3, "[{\"sessions\":[]}]"},
      {"agy", {}, 0, "ui\r\n"},
      {"agy", {"--conversation", "c-1"}, 0, "ui\r\n"},
      {"opencode", {}, 0, "ui\r\n"},
      {"codex", {}, 0, "ui\r\n"},
      {"grok", {}, 0, "ui\r\n"},
  };
  for (const Case& c : cases) {
    FakeAgent fake(scenario, c.name);
    ProcessResult result = run_fake(fake, c.args);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    // Asserted rather than expected because the next lines index the first event.
    ASSERT_EQ(fake.events("start").size(), 1u) << c.name;
    EXPECT_EQ(fake.events("start")[0]["agent"], c.name);
    EXPECT_EQ(fake.events("start")[0]["argv"], nlohmann::json(c.args));
  }
  FakeAgent kiro(scenario, "kiro-cli");
  ProcessResult other = run_fake(kiro, {"whoami"});
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.err, "fake_agent: kiro-cli is not played with these arguments\n");
}

TEST(FakeAgent, TerminalInputIsLoggedWithItsTime) {
  // `input` takes a prompt up to the carriage return, then `expect` waits up to 2000 ms for the
  // down arrow key.
  FakeAgent fake("[tui]\ninput\nexpect \\e[B 2000\nprintln got it\nexit 5\n");
  // The prompt comes as a bracketed paste, between the markers ESC[200~ and ESC[201~, as a
  // terminal sends pasted text. The markers are missing from the logged prompt but kept in the raw
  // input.
  ProcessResult result = run_fake(fake, {}, "\x1b[200~fix the bug\x1b[201~\r\x1b[B");
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, "> fix the bug\r\ngot it\r\n");
  std::vector<nlohmann::json> prompts = fake.events("prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["text"], "fix the bug");
  // The input may arrive in pieces of any size, so the pieces are joined before comparing. Two may
  // share a millisecond, hence "not earlier" rather than "later".
  std::string typed;
  int64_t last_ms = 0;
  for (const nlohmann::json& input : fake.events("input")) {
    typed += input["bytes"].get<std::string>();
    EXPECT_GE(input["ms"].get<int64_t>(), last_ms);
    last_ms = input["ms"];
  }
  EXPECT_EQ(typed, "\x1b[200~fix the bug\x1b[201~\r\x1b[B");
}

}  // namespace
}  // namespace qb::testing
