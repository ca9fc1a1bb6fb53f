// Bash output trimming: which calls are rewritten, and the rewritten command run by bash with a
// fake build program first on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "memory/hooks/hooks_test_support.hpp"
#include "memory/hooks/trim_bash.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::hooks {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;

// Covers the rewriting of Bash calls in two stages. First the tests check which calls get an
// answer and what the new input holds; then the rewritten text is run by a real bash, with a fake
// make that prints a set number of lines and exits with a set status. trimmed_command links the
// two: the expected answer is built from it, and the last test executes it.
class TrimBashTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir_;
  settings::MemoryConfig config_ = test::config_in(dir_.path());
  static Json trim_call(const std::string& command, const std::string& mode = "bypassPermissions") {
    return {{"tool_name", "Bash"},
            {"permission_mode", mode},
            {"tool_use_id", "toolu_01"},
            {"tool_input", {{"command", command}, {"description", "run tests"}, {"timeout", 60000}}}};
  }
};

TEST_F(TrimBashTest, OnlyPlainCheckCommandsInBypassModeAreRewritten) {
  EXPECT_TRUE(trim_bash(config_, trim_call("npm test")));
  for (std::string mode : {"default", "acceptEdits", "plan", ""})
    EXPECT_FALSE(trim_bash(config_, trim_call("npm test", mode))) << mode;
  // Each command but the last holds shell syntax such as an operator, a redirection, a quote or a
  // newline, which is enough to leave it alone. ls -la is plain but isn't a check command.
  for (std::string cmd : {"npm test && npm run build", "npm test | head", "npm test > out.txt", "npm test 2>&1",
                          "npm test &", "npm test\nnpm run build", "npm test; ls", "npm test `x`",
                          "npm test $(x)", "make test # all", "make 'test'", "make \"test\"", "make te\\st",
                          "npm test < in", "ls -la"})
    EXPECT_FALSE(trim_bash(config_, trim_call(cmd))) << cmd;
  EXPECT_TRUE(trim_bash(config_, trim_call("make test V=$VERBOSE")));  // a variable is fine
  Json bg = trim_call("npm test");
  bg["tool_input"]["run_in_background"] = true;
  EXPECT_FALSE(trim_bash(config_, bg));
  Json other = trim_call("npm test");
  // Tool names are matched with their case, so "bash" isn't "Bash".
  other["tool_name"] = "bash";
  EXPECT_FALSE(trim_bash(config_, other));
  Json no_command = trim_call("npm test");
  no_command["tool_input"]["command"] = 5;
  EXPECT_FALSE(trim_bash(config_, no_command));
}

TEST_F(TrimBashTest, AnswerKeepsOtherInputKeysAndLogsInAPrivateFolder) {
  auto answer = trim_bash(config_, trim_call("  npm test  "));
  ASSERT_TRUE(answer);
  const fs::path log = trim_log_folder(config_) / "qb-out-toolu_01.log";
  // The command is trimmed before it's wrapped, and the description and timeout are carried over,
  // so the new input is complete.
  Json expected_input = {{"command", trimmed_command("npm test", log)}, {"description", "run tests"}, {"timeout", 60000}};
  EXPECT_EQ(*answer, (Json{{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"updatedInput", expected_input}}}}));
  // With pipefail, $? reports a failing test run even though tail ends the pipeline. It's saved in
  // s at once, because the count and the echo would overwrite it. tr strips the padding some
  // versions of wc print, and the outer brackets keep umask, pipefail and exit inside a subshell.
  EXPECT_EQ(trimmed_command("npm test", "/L"),
            "( umask 077; set -o pipefail; npm test 2>&1 | tee /L | tail -n 100; s=$?; n=$(wc -l < /L | tr -d ' '); "
            "[ \"$n\" -gt 100 ] && echo \"[Quillbarrow: showing the last 100 of $n lines; full output in /L]\"; "
            "exit $s )");
  EXPECT_EQ(qb::testing::mode_of(trim_log_folder(config_)), 0700u);

  // Without an id each call gets a random name of its own.
  Json a = trim_call("npm test"), b = trim_call("npm test");
  a.erase("tool_use_id");
  b.erase("tool_use_id");
  std::string ca = (*trim_bash(config_, a))["hookSpecificOutput"]["updatedInput"]["command"];
  std::string cb = (*trim_bash(config_, b))["hookSpecificOutput"]["updatedInput"]["command"];
  EXPECT_NE(ca, cb);
  EXPECT_EQ(ca.find("qb-out-run.log"), std::string::npos);
}

TEST(TrimBashLogId, KeepsSafeCharactersUpTo64) {
  EXPECT_EQ(log_file_id(std::string(80, 'a')), std::string(64, 'a'));
  // Dots and slashes are dropped rather than replaced, so an id made of nothing else ends up
  // empty.
  EXPECT_EQ(log_file_id("../a.b/c_d-e"), "abc_d-e");
  EXPECT_EQ(log_file_id("./"), "");
}

TEST_F(TrimBashTest, RewrittenCommandCutsLongOutputAndKeepsTheStatus) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  write_file(bin / "make", "#!/bin/sh\ni=1\nwhile [ $i -le \"$LINES_OUT\" ]; do echo \"line $i\"; i=$((i+1)); done\n"
                           "echo oops >&2\nexit \"$STATUS\"\n");
  fs::permissions(bin / "make", fs::perms::owner_all);
  const fs::path log = dir_ / "out.log";
  struct Case {
    int lines;
    int status;
  };
  for (Case c : {Case{99, 0}, Case{149, 3}}) {
    qb::testing::ProcessOptions options;
    // The fake make must come first, but tee, tail, wc and tr still have to be found in the system
    // folders.
    options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    options.env["LINES_OUT"] = std::to_string(c.lines);
    options.env["STATUS"] = std::to_string(c.status);
    auto r = qb::testing::run_process({"bash", "-c", trimmed_command("make test", log)}, options);
    EXPECT_EQ(r.status, c.status);
    const int total = c.lines + 1;  // with the error line
    std::string expected;
    for (int i = std::max(1, total - 99); i <= c.lines; ++i) expected += "line " + std::to_string(i) + "\n";
    expected += "oops\n";
    if (total > 100)
      expected += "[Quillbarrow: showing the last 100 of " + std::to_string(total) + " lines; full output in " +
                  log.string() + "]\n";
    EXPECT_EQ(r.out, expected) << c.lines;
    // umask 077 takes the group and other bits from the usual 0666, which leaves 0600 for the log.
    EXPECT_EQ(qb::testing::mode_of(log), 0600u);
  }
}

}  // namespace
}  // namespace qb::memory::hooks
