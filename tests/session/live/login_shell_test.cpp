// The agents' search path from real (scripted) login shells, and program lookup on real folders.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "session/live/login_shell.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::live::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks how the agents' search path is found and used, with small shell scripts in a temporary
// folder in place of the user's login shell. The probe runs such a script and picks the path out
// of its output; compute_login_path merges the result with the inherited PATH and fixed entries,
// and find_program searches a path of that form. The timing tests use scripts that keep running
// past the limit. Tests that change PATH, HOME or SHELL do so through ScopedEnv.
fs::path write_script(const fs::path& path, const std::string& body, bool executable = true) {
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file. Linux refuses to run a file that is still open for writing.
  std::ofstream(path) << body;
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

// A stand-in login shell: runs `before`, then the probe command (its last argument) with PATH set.
fs::path fake_shell(const fs::path& folder, const std::string& before) {
  // The loop leaves the last argument in $last, whatever flags come before it. PATH is set just
  // before eval, so the probe command sees /probe/bin:/usr/bin and not the PATH of the test run.
  return write_script(folder / "shell",
                      "#!/bin/sh\n" + before + "\nfor a; do last=$a; done\nPATH=/probe/bin:/usr/bin\neval \"$last\"\n");
}

// The file's text; "" once it is gone (a process's files vanish with it).
std::string proc_text_or_empty(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoginPath, ProbeTakesOnlyTheTextBetweenTheMarkers) {
  qb::testing::TempDir temp;
  // The greeting goes to the same output as the path, as a user's startup files might do, and must
  // not end up in the result.
  fs::path shell = fake_shell(temp.path(), "echo 'Welcome back'");
  EXPECT_EQ(probe_login_path(shell.string(), {"-l", "-i"}, 3s), "/probe/bin:/usr/bin");
  // This shell runs and exits normally but never evaluates its last argument, so no markers
  // appear. That gives the same nullopt as a shell that does not exist.
  fs::path quiet = write_script(temp / "quiet", "#!/bin/sh\necho no markers\n");
  EXPECT_EQ(probe_login_path(quiet.string(), {"-l"}, 3s), std::nullopt);
  EXPECT_EQ(probe_login_path((temp / "missing").string(), {"-l"}, 3s), std::nullopt);
}

TEST(LoginPath, ADaemonHoldingTheOutputCostsTheLimitAndIsEnded) {
  qb::testing::TempDir temp;
  const fs::path pid_file = temp / "daemon.pid";
  // The inner sh writes its own pid and then execs, which keeps the pid, so the file names the
  // sleep itself. Started with "&", it inherits the shell's output and holds it open after the
  // shell has exited.
  fs::path shell = fake_shell(temp.path(), "sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 60' &");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_login_path(shell.string(), {"-l"}, 1s), "/probe/bin:/usr/bin");
  auto took = std::chrono::steady_clock::now() - start;
  // The output never closes by itself, so the probe waits out its 1 s limit and still returns the
  // path it has read. The lower bound leaves 100 ms for timer slack; the upper one is far below
  // the 60 s sleep.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t daemon = std::stoi(proc_text_or_empty(pid_file));
  // Signal 0 only asks whether the process exists. A killed process still exists as a zombie until
  // its parent collects it, so the state Z after the ")" in its stat file counts as ended too.
  EXPECT_TRUE(qb::testing::poll_until([&] {
    return ::kill(daemon, 0) != 0 || proc_text_or_empty("/proc/" + std::to_string(daemon) + "/stat").find(") Z") != std::string::npos;
  }, 2s));
}

TEST(LoginPath, AShellThatNeverAnswersGivesNothingAtTheLimit) {
  qb::testing::TempDir temp;
  fs::path shell = write_script(temp / "shell", "#!/bin/sh\nexec sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_login_path(shell.string(), {"-l"}, 500ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(LoginPath, EntriesInOrderOnceEachAndABadOneDroppedAlone) {
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  fs::path shell = fake_shell(temp.path(), "");
  env.set("PATH", "/usr/local/bin:/a:/usr/local/bin:/probe/bin:/b");
  env.set("HOME", std::nullopt);
  // The probed entries come first, then the inherited ones not seen yet: the second /usr/local/bin
  // and the repeated /probe/bin drop out, leaving /usr/local/bin, /a and /b. The fixed entries
  // follow.
  EXPECT_EQ(compute_login_path(shell.string()),
            "/probe/bin:/usr/bin:/usr/local/bin:/a:/b:/opt/homebrew/bin:.local/bin:.claude/local:.toolbox/bin:"
            ".bun/bin:.npm-global/bin");
  // A home folder holding ":" cannot be part of a PATH: its five entries go, nothing else.
  env.set("HOME", "/home/odd:name");
  // The missing shell adds nothing, so the list starts with the inherited PATH.
  EXPECT_EQ(compute_login_path((temp / "missing").string()), "/usr/local/bin:/a:/probe/bin:/b:/opt/homebrew/bin");
}

TEST(FindProgram, FirstFolderWithAnExecutableFileWins) {
  qb::testing::TempDir temp;
  for (const char* f : {"a", "b", "c"}) fs::create_directories(temp / f);
  write_script(temp / "a" / "tool", "", false);    // not executable
  fs::create_directories(temp / "b" / "tool");     // a folder
  write_script(temp / "c" / "tool", "#!/bin/sh\n");
  write_script(temp / "b" / "other", "#!/bin/sh\n");
  write_script(temp / "c" / "other", "#!/bin/sh\n");
  const std::string path = (temp / "a").string() + ":" + (temp / "b").string() + ":" + (temp / "c").string();
  // Folder a holds a file that may not be run and b holds a folder of that name; both are passed
  // over and the search goes on to c.
  EXPECT_EQ(find_program("tool", path), temp / "c" / "tool");
  EXPECT_EQ(find_program("other", path), temp / "b" / "other");
  EXPECT_EQ(find_program("none", path), std::nullopt);
  // A name with a folder part is that file, searched nowhere.
  EXPECT_EQ(find_program((temp / "c" / "tool").string(), ""), temp / "c" / "tool");
  EXPECT_EQ(find_program((temp / "a" / "tool").string(), path), std::nullopt);
  EXPECT_EQ(find_program("c/tool", path), std::nullopt);
}

TEST(LaunchDefaults, ShellAndStartFolderFallBack) {
  qb::testing::TempDir temp;
  qb::testing::ScopedEnv env;
  std::ofstream(temp / "file") << "x";
  env.set("HOME", temp.path().string());
  // A regular file is no folder to start in, so it falls back to HOME just as a missing path does.
  EXPECT_EQ(start_folder(temp / "file"), temp.path());
  EXPECT_EQ(start_folder(temp / "missing"), temp.path());
  env.set("HOME", std::nullopt);
  EXPECT_EQ(start_folder(temp / "missing"), fs::path("/"));

  // A folder, a missing file and an empty value are all refused as SHELL, and default_shell() is
  // used.
  for (const std::string& bad : {temp.path().string(), (temp / "missing").string(), std::string()}) {
    env.set("SHELL", bad);
    EXPECT_EQ(shell_program(), default_shell()) << bad;
  }
  env.set("SHELL", "/bin/sh");
  EXPECT_EQ(shell_program(), fs::path("/bin/sh"));
  EXPECT_EQ(shell_args(), std::vector<std::string>{"-l"});
  // The command stays one argument after -c, so its spaces and quotes are left to the shell.
  EXPECT_EQ(command_args("make test"), (std::vector<std::string>{"-l", "-c", "make test"}));
}

}  // namespace
}  // namespace qb::session::live::test
