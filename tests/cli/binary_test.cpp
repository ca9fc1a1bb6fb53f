// The built program: face choice by name, exit statuses, where help, version and errors go.
#include <gtest/gtest.h>

#include <elf.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/text/columns.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProcessResult;
using qb::testing::TempDir;

ProcessResult qb(const std::vector<std::string>& args) {
  static TempDir home;
  return qb::testing::run_qb(args, home.path());
}

// The built program under another file name (a hard link, or a copy across file systems).
fs::path program_named(const TempDir& dir, const std::string& name) {
  fs::path target = dir / name;
  std::error_code ec;
  fs::create_hard_link(fs::canonical(qb::testing::qb_path()), target, ec);
  if (ec) fs::copy_file(qb::testing::qb_path(), target, fs::copy_options::overwrite_existing);
  return target;
}

ProcessResult run(const fs::path& program, std::vector<std::string> args, const TempDir& home) {
  args.insert(args.begin(), program.string());
  qb::testing::ProcessOptions options;
  options.env["QUILLBARROW_HOME"] = home.path().string();
  // No display: the desktop face stops at once instead of opening a window.
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  return qb::testing::run_process(args, options);
}

TEST(Binary, AlonePrintsRootHelpAsAnError) {
  auto r = qb({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Local-first task agent that learns from past work\n\nUsage: qb <COMMAND>\n", 0), 0u) << r.err;
}

TEST(Binary, HelpAndVersionGoToStdoutWithStatusZero) {
  auto version = qb({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qb 0.1.0\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(qb({"-V"}).out, "qb 0.1.0\n");

  auto help = qb({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // The commands in help order, then the parser's own help subcommand (a wrapped text goes on
  // under its column).
  std::string listed;
  std::istringstream lines(help.out.substr(help.out.find("Commands:\n") + 10));
  for (std::string line; std::getline(lines, line) && !line.empty();)
    if (line[2] != ' ') listed += line.substr(2, line.find(' ', 2) - 2) + " ";
  EXPECT_EQ(listed,
            "add plan next done start block unblock cancel list show feedback learn patterns reflect episodes test "
            "runs relay auth llm mcp serve sync memory team library usage browser-link notify agent skills help ");

  auto sub = qb({"help", "test"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("Usage: qb test [OPTIONS] [URL] [VERIFY]"), std::string::npos);
}

// Help pages wrap at spaces to the terminal's width (COLUMNS when set), each text under the start
// of its column; to 100 characters where there is no terminal.
TEST(Binary, HelpWrapsToTheTerminalsWidth) {
  qb::testing::ProcessOptions eighty;
  eighty.env["COLUMNS"] = "80";
  TempDir home;
  auto relay = qb::testing::run_qb({"relay", "--help"}, home.path(), eighty);
  EXPECT_EQ(relay.status, 0);
  EXPECT_EQ(relay.out,
            "With no action: run the relay for Browser Link's \"This computer\" and \"Over SSH\"\n"
            "(127.0.0.1:3340, this computer only). With an action: use a peer-to-peer relay\n"
            "server of your own, or stop using it (without one, devices connect over direct\n"
            "addresses only)\n\n"
            "Usage: qb relay [COMMAND]\n\n"
            "Commands:\n"
            "  show     Which relays this computer uses\n"
            "  set      Use your own relay (the peer-to-peer relay server, which you can run\n"
            "           in your own cloud account): https://relay.example.com\n"
            "  default  Stop using your own relay: devices connect over direct addresses only\n"
            "  check    Try connecting to your relay\n"
            "  help     Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "  -h, --help  Print help\n");

  auto root = qb::testing::run_qb({"--help"}, home.path(), eighty);
  EXPECT_NE(root.out.find("\n  relay         With no action: run the relay for Browser Link's \"This computer\"\n"
                          "                and \"Over SSH\" (127.0.0.1:3340, this computer only). With an\n"
                          "                action: use a peer-to-peer relay server of your own, or stop\n"
                          "                using it (without one, devices connect over direct addresses\n"
                          "                only)\n  auth "),
            std::string::npos)
      << root.out;
  auto longest = [](const std::string& text) {
    size_t most = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) most = std::max(most, qb::char_count(line));
    return most;
  };
  EXPECT_EQ(longest(root.out), 80u);
  qb::testing::ProcessOptions no_columns;
  no_columns.env["COLUMNS"] = std::nullopt;
  EXPECT_LE(longest(qb::testing::run_qb({"--help"}, home.path(), no_columns).out), 100u);

  // A terminal of 50 columns, as `script` gives one (its line ends are the terminal's CR LF).
  no_columns.env["QUILLBARROW_HOME"] = home.path().string();
  auto terminal = qb::testing::run_process(
      {"script", "-qec", "stty cols 50 && '" + qb::testing::qb_path().string() + "' patterns --help", "/dev/null"},
      no_columns);
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_EQ(std::regex_replace(terminal.out, std::regex("\r\n"), "\n"),
            "Review and manage learned patterns\n\n"
            "Usage: qb patterns <COMMAND>\n\n"
            "Commands:\n"
            "  list          List patterns (rejected ones only\n"
            "                with --all)\n"
            "  inbox         Newly learned patterns waiting for\n"
            "                review\n"
            "  edit          Edit a pattern (also approves it)\n"
            "  approve       Approve a pattern (one from the\n"
            "                inbox, or one rejected before)\n"
            "  reject        Reject a pattern: plans leave it\n"
            "                out, and it is not learned again\n"
            "  delete        Delete a pattern (it may be\n"
            "                learned again; reject it to keep\n"
            "                it out)\n"
            "  search        Find patterns relevant to some\n"
            "                text\n"
            "  export-skill  Write a proven pattern as an Agent\n"
            "                Skill (SKILL.md) any coding agent\n"
            "                can use\n"
            "  help          Print this message or the help of\n"
            "                the given subcommand(s)\n\n"
            "Options:\n"
            "  -h, --help  Print help\n");
}

TEST(Binary, GroupWithoutItsSubcommandPrintsItsHelpAsAnError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"team"}, {"library"}, {"team", "backup"}, {"skills"}}) {
    auto r = qb(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Commands:\n"), std::string::npos) << r.err;
  }
  // With options but no subcommand: refused.
  auto r = qb({"team", "backup", "--team", "Core"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("error: 'qb team backup' requires a subcommand but one was not provided"), std::string::npos);
}

TEST(Binary, InvalidValueWordsWithAndWithoutTip) {
  auto tip = qb({"done", "T1", "--result", "fial"});
  EXPECT_EQ(tip.status, 2);
  EXPECT_EQ(tip.out, "");
  EXPECT_EQ(tip.err,
            "error: invalid value 'fial' for '--result <RESULT>'\n  [possible values: pass, fail]\n\n"
            "  tip: a similar value exists: 'fail'\n\nFor more information, try '--help'.\n");
  auto no_tip = qb({"feedback", "T1", "UP"});
  EXPECT_EQ(no_tip.status, 2);
  EXPECT_EQ(no_tip.err,
            "error: invalid value 'UP' for '<RATING>'\n  [possible values: up, down]\n\n"
            "For more information, try '--help'.\n");
}

TEST(Binary, BadIntegersWithTheirReasons) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {{"next", "-n", "abc"}, "error: invalid value 'abc' for '--count <COUNT>': invalid digit found in string"},
      {{"next", "-n", ""}, "error: invalid value '' for '--count <COUNT>': cannot parse integer from empty string"},
      {{"next", "--count=-1"}, "error: invalid value '-1' for '--count <COUNT>': invalid digit found in string"},
      {{"runs", "-n", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--count <COUNT>': number too large to fit in target type"},
      {{"serve", "--port", "70000"}, "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
      {{"sync", "listen", "--every", "1.5"},
       "error: invalid value '1.5' for '--every <EVERY>': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = qb(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
  }
}

TEST(Binary, RepeatedOptionsAndFlagValuesAreRefused) {
  auto twice = qb({"next", "-n", "1", "-n", "2"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("error: the argument '--count <COUNT>' cannot be used multiple times"), std::string::npos);
  auto flag_twice = qb({"next", "--json", "--json"});
  EXPECT_EQ(flag_twice.status, 2);
  EXPECT_NE(flag_twice.err.find("error: the argument '--json' cannot be used multiple times"), std::string::npos);
  auto flag_value = qb({"next", "--json=yes"});
  EXPECT_EQ(flag_value.status, 2);
  EXPECT_NE(flag_value.err.find("error: unexpected value 'yes' for '--json' found; no more were expected"),
            std::string::npos);
}

// Standard output that cannot be written fails the command; a reader that went away ends it
// quietly, by SIGPIPE, also where that signal is ignored.
TEST(Binary, AFailedWriteOfStandardOutputIsAFailureAndAClosedPipeIsNot) {
  TempDir home;
  ASSERT_EQ(qb::testing::run_qb({"add", "a goal"}, home.path()).status, 0);
  const std::string full = "Error: writing standard output\n\nCaused by:\n    No space left on device (os error 28)\n";
  // $PIPE: a pipe whose only reader is closed before the program starts.
  const std::string closed_pipe = "f=$(mktemp -u -p \"$QUILLBARROW_HOME\"); mkfifo \"$f\"; exec 4<>\"$f\" 3>\"$f\" 4<&-; ";
  struct Case {
    std::string script;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"\"$QB\" list > /dev/full", 1, full},
      {"\"$QB\" memory claude-config > /dev/full", 1, full},
      {"\"$QB\" --version > /dev/full", 1, full},
      {"\"$QB\" list >&-", 1, "Error: writing standard output\n\nCaused by:\n    Bad file descriptor (os error 9)\n"},
      // A command that fails says so once, whatever became of its output.
      {"\"$QB\" show nosuch > /dev/full", 1, "Error: no task with id nosuch\n"},
      {closed_pipe + "\"$QB\" list >&3", 128 + SIGPIPE, ""},
      {closed_pipe + "trap '' PIPE; \"$QB\" list >&3", 128 + SIGPIPE, ""},
  };
  for (const auto& c : cases) {
    qb::testing::ProcessOptions options;
    options.env["QB"] = qb::testing::qb_path().string();
    options.env["QUILLBARROW_HOME"] = home.path().string();
    auto r = qb::testing::run_process({"bash", "-c", c.script + "; echo \"status ${PIPESTATUS[0]}\""}, options);
    EXPECT_EQ(r.out, "status " + std::to_string(c.status) + "\n") << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST(Binary, AnExtensionOriginAfterTheFirstArgumentIsATitle) {
  // The origin test looks only at the first argument: this is a goal title.
  auto title = qb({"add", "chrome-extension://abc/"});
  EXPECT_EQ(title.status, 0) << title.err;
  EXPECT_EQ(title.out.substr(title.out.find("  ")), "  chrome-extension://abc/\nRun `qb plan " +
                                                        title.out.substr(11, 6) + "` to break it into tasks.\n");
}

TEST(Binary, FirstArgumentChromeExtensionRunsTheHost) {
  // Another extension: one refusal message (length 71, little-endian) and the error.
  auto r = qb({"chrome-extension://abcdef/", "--parent-window=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string("\x47\0\0\0", 4) + R"({"error":"unknown extension","host":"","state":"error","type":"status"})");
  EXPECT_EQ(r.err, "Error: refusing chrome-extension://abcdef/: not the Browser Link extension\n");
  // Too short to be an origin: parsed as a command line.
  EXPECT_EQ(qb({"chrome-extension:/"}).status, 2);
}

TEST(Binary, FaceIsChosenByTheExecutablesOwnName) {
  TempDir dir, home;
  for (const char* name : {"qb", "QB", "Qb.exe"}) {
    auto r = run(program_named(dir, name), {"--version"}, home);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, "qb 0.1.0\n") << name;
  }
  fs::path other = program_named(dir, "quillbarrow-app");
  auto desktop = run(other, {"--version"}, home);
  EXPECT_EQ(desktop.status, 1);
  EXPECT_EQ(desktop.out, "");
  EXPECT_EQ(desktop.err, "error while building Quillbarrow: cannot open the display\n");
  // A first argument of exactly "qb" makes it the command line, with `qb` as the program name.
  auto as_qb = run(other, {"qb", "add"}, home);
  EXPECT_EQ(as_qb.status, 2);
  EXPECT_NE(as_qb.err.find("Usage: qb add [OPTIONS] <TITLE>"), std::string::npos) << as_qb.err;
  EXPECT_EQ(run(other, {"qb"}, home).status, 2);
  // Only the exact lower-case word counts.
  EXPECT_EQ(run(other, {"QB", "add", "x"}, home).err, "error while building Quillbarrow: cannot open the display\n");
  // Usage names the program by the file it was started as.
  auto upper = run(dir / "QB", {"add"}, home);
  EXPECT_NE(upper.err.find("Usage: QB add [OPTIONS] <TITLE>"), std::string::npos) << upper.err;
}

// The program keeps the loader's protections: position independent (so its addresses are
// randomised) and a stack that is not executable. One hand-written assembly object without its
// stack note is enough for the linker to make the whole stack executable.
TEST(Binary, IsPositionIndependentWithoutAnExecutableStack) {
  std::ifstream in(fs::canonical(qb::testing::qb_path()), std::ios::binary);
  Elf64_Ehdr header{};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof header));
  EXPECT_EQ(header.e_type, ET_DYN);
  bool stack_seen = false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(std::streamoff(header.e_phoff + uint64_t(i) * header.e_phentsize));
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&segment), sizeof segment));
    if (segment.p_type != PT_GNU_STACK) continue;
    stack_seen = true;
    EXPECT_EQ(segment.p_flags & PF_X, 0u) << "the stack is executable";
  }
  EXPECT_TRUE(stack_seen);
}

}  // namespace
}  // namespace qb::cli
