// Stopping a session's program with real child processes: piped agents get end of input and a
// grace period, terminal programs and protocol agents are killed at once, and every stop ends
// the program's whole process group, grandchildren included.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/async/thread_group.hpp"
#include "session/agents/acp/connection.hpp"
#include "session/process_stop.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::session {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qb::testing::TempDir;

// Ended: no such process, or only its zombie is left (nobody may reap an orphan here).
bool process_ended(pid_t pid) {
  // Signal 0 delivers nothing and just checks that the pid exists. A zombie still passes this
  // check, so the state in /proc decides about the rest.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat line means the process went away between the two checks, which counts as ended.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one to count from. In "12 (sh) Z 1" it is at index 6 and the state letter at index 8.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Grandchildren are not children of the test, so it cannot wait for them with waitpid and has to
// poll. False means the limit passed first.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  return qb::testing::poll_until([&] { return process_ended(pid); }, limit, 20ms);
}

// The stop gets copies of both pointers, so a test can still read the exit status and the state of
// the input after it returns.
struct Started {
  std::shared_ptr<InputWriter> stdin;
  std::shared_ptr<SharedChild> child;
};

// A function-local static lives until the test program exits, so the threads' owner outlasts the
// writers of all the tests here.
async::ThreadGroup& writer_threads() {
  static async::ThreadGroup threads;
  return threads;
}

std::shared_ptr<InputWriter> writer_for(std::unique_ptr<InputPort> port) {
  return std::make_shared<InputWriter>(std::move(port),
                                       [](std::function<void()> body) { writer_threads().spawn(std::move(body)); });
}

// The input pipe has to be taken out before the child is moved into its SharedChild. Output is not
// piped.
Started start_piped(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.pipe_stdin = true;
  ChildProcess child = ChildProcess::spawn(options);
  auto writer = writer_for(pipe_input(child.take_stdin()));
  return {writer, std::make_shared<SharedChild>(std::move(child))};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Grandchild pid file for shells that start `sleep` in the background.
std::string shell_with_grandchild(const fs::path& pid_file, const std::string& then) {
  // `$!` is the pid of the background sleep. What follows decides how the shell ends: "wait"
  // ignores end of input and has to be killed, "cat > /dev/null" finishes when the input closes.
  return "sleep 300 & echo $! > '" + pid_file.string() + "'; " + then;
}

// cat exits at end of input. The limit of 0.9 s lies below the grace period of about a second, so
// the stop must notice the exit and not sit the period out.
TEST(ProcessStop, PipedProgramThatExitsOnEndOfInputIsNotKilled) {
  Started p = start_piped({"cat"});
  auto start = Clock::now();
  stop_session_process(PipedProcess{p.stdin, p.child});
  EXPECT_LT(seconds_since(start), 0.9);
  ASSERT_TRUE(p.child->child.status().has_value());
  EXPECT_EQ(p.child->child.status()->code, 0);
  EXPECT_TRUE(p.stdin->closed());
}

// sleep does not read its input, so closing it changes nothing and the whole grace period passes.
// The upper bound is wide to allow for a loaded machine.
TEST(ProcessStop, PipedProgramThatIgnoresEndOfInputIsKilledAfterAboutASecond) {
  Started p = start_piped({"sleep", "300"});
  pid_t pid = p.child->child.pid();
  auto start = Clock::now();
  stop_session_process(PipedProcess{p.stdin, p.child});
  double took = seconds_since(start);
  EXPECT_GE(took, 0.99);
  EXPECT_LT(took, 5.0);
  ASSERT_TRUE(p.child->child.status().has_value());
  EXPECT_EQ(p.child->child.status()->signal, SIGKILL);
  EXPECT_TRUE(process_ended(pid));
}

TEST(ProcessStop, PipedProgramWhoseInputWasClosedEarlierIsWaitedForTheSameWay) {
  Started p = start_piped({"cat"});
  p.stdin->close();
  // The ended cat is still a zombie, which process_ended accepts, so its exit code is left for the
  // stop to collect.
  EXPECT_TRUE(ends_within(p.child->child.pid(), 10s));  // it ended by itself, before the stop
  stop_session_process(PipedProcess{p.stdin, p.child});
  EXPECT_EQ(p.child->child.status()->code, 0);

  // An input that is closed already must not shorten the grace period.
  Started stubborn = start_piped({"sleep", "300"});
  stubborn.stdin->close();
  auto start = Clock::now();
  stop_session_process(PipedProcess{stubborn.stdin, stubborn.child});
  EXPECT_GE(seconds_since(start), 0.99);
  EXPECT_EQ(stubborn.child->child.status()->signal, SIGKILL);
}

// The program is a zombie before the stop begins. Its own code 3 must come through, not a signal.
TEST(ProcessStop, ProgramThatHasAlreadyEndedIsFoundEndedAtOnce) {
  Started p = start_piped({"sh", "-c", "exit 3"});
  ASSERT_TRUE(ends_within(p.child->child.pid(), 5s));
  auto start = Clock::now();
  stop_session_process(PipedProcess{p.stdin, p.child});
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_EQ(p.child->child.status()->code, 3);
}

TEST(ProcessStop, PipedShellIsKilledWithItsGrandchild) {
  TempDir dir;
  Started p = start_piped({"sh", "-c", shell_with_grandchild(dir / "pid", "wait")});
  pid_t grandchild = qb::testing::wait_for_pid_file(dir / "pid");
  // Without this check a grandchild that died early would let the last expectation pass for
  // nothing.
  ASSERT_FALSE(process_ended(grandchild));
  stop_session_process(PipedProcess{p.stdin, p.child});
  EXPECT_EQ(p.child->child.status()->signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild, 3s));
}

// The shell ends by itself with code 0 while its sleep lives on in the group. The stop therefore
// has to signal the group even when the leader needed no kill.
TEST(ProcessStop, WhatAPipedProgramLeftRunningInItsGroupEndsWithTheStop) {
  TempDir dir;
  Started p = start_piped({"sh", "-c", shell_with_grandchild(dir / "pid", "cat > /dev/null")});
  pid_t grandchild = qb::testing::wait_for_pid_file(dir / "pid");
  stop_session_process(PipedProcess{p.stdin, p.child});
  EXPECT_EQ(p.child->child.status()->code, 0);  // the shell itself finished on end of input
  EXPECT_TRUE(ends_within(grandchild, 3s));
}

TEST(ProcessStop, TerminalProgramIsKilledAtOnceWithItsGrandchildrenAndJobs) {
  TempDir dir;
  // Hang-ups ignored, so only the stop itself can end them (closing the terminal would
  // otherwise send SIGHUP). An interactive shell puts its background job in a process group of
  // its own, which a kill of the shell's group alone would miss.
  const std::string script = "trap '' HUP; set -m; sleep 300 & echo $! > '" + (dir / "job").string() + "'; " +
                             shell_with_grandchild(dir / "pid", "wait");
  PtyOptions options;
  options.argv = {"sh", "-c", script};
  auto pty = std::make_shared<Pty>(options);
  pid_t grandchild = qb::testing::wait_for_pid_file(dir / "pid");
  pid_t job = qb::testing::wait_for_pid_file(dir / "job");
  // Proves that `set -m` gave the job its own group. Otherwise the test would not cover the case
  // it is for.
  ASSERT_NE(::getpgid(job), pty->pid());

  TerminalProcess terminal;
  terminal.pid = static_cast<uint32_t>(pty->pid());
  terminal.pty = pty;
  terminal.writer = writer_for(terminal_input(pty));
  auto start = Clock::now();
  stop_session_process(std::move(terminal));
  EXPECT_LT(seconds_since(start), 0.9);
  // A death by signal is reported the way shells do it: 128 + 9 = 137.
  EXPECT_EQ(pty->wait(), 128 + SIGKILL);
  EXPECT_TRUE(ends_within(grandchild, 3s));
  EXPECT_TRUE(ends_within(job, 3s));
}

// One thread waits for the child while another stops it. If the wait kept the child locked until
// it ended, the stop could not get through, and both must see the same SIGKILL.
TEST(ProcessStop, WaitingForASharedChildLeavesItFreeToBeStopped) {
  Started p = start_piped({"sleep", "300"});
  std::optional<ExitStatus> seen;
  std::atomic<pid_t> waiter_id{0};
  std::thread waiter([&] {
    waiter_id = ::gettid();
    seen = wait_for_shared_child(*p.child);
  });
  // Once the waiter waits.
  EXPECT_TRUE(qb::testing::poll_until([&] { return waiter_id != 0 && qb::testing::thread_blocked_in(waiter_id) != -1; }));
  auto start = Clock::now();
  stop_session_process(PipedProcess{p.stdin, p.child});
  // The join comes before `seen` is read, which is why that plain optional needs no lock.
  waiter.join();
  EXPECT_LT(seconds_since(start), 5.0);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->signal, SIGKILL);
}

TEST(ProcessStop, ProtocolAgentIsKilledAtOnceAndItsConnectionReleased) {
  TempDir dir;
  SpawnOptions options;
  options.argv = {"sh", "-c", shell_with_grandchild(dir / "pid", "wait")};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto child = std::make_shared<SharedChild>(ChildProcess::spawn(options));
  pid_t grandchild = qb::testing::wait_for_pid_file(dir / "pid");
  auto connection = std::make_shared<agents::acp::Connection>(child, nullptr);
  std::weak_ptr<agents::acp::Connection> watch = connection;

  AgentProcess agent{"session", "agent-session", child, connection};
  // With the test's own reference dropped, `agent` holds the connection. The weak pointer at the
  // end then shows whether the stop let go of it.
  connection.reset();
  auto start = Clock::now();
  stop_session_process(std::move(agent));
  EXPECT_LT(seconds_since(start), 0.9);
  EXPECT_EQ(child->child.status()->signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild, 3s));
  EXPECT_TRUE(watch.expired());
}

// An empty process and a piped one with null pointers must both return at once, without the grace
// period.
TEST(ProcessStop, NoProgramDoesNothing) {
  auto start = Clock::now();
  stop_session_process(SessionProcess{});
  stop_session_process(PipedProcess{});
  EXPECT_LT(seconds_since(start), 0.05);
}

TEST(ChildProcessSpawn, RunsInItsOwnGroupWithTheGivenFolderAndEnvironment) {
  TempDir dir;
  SpawnOptions options;
  // Fields of /proc/PID/stat are pid, name, state, parent and group, so `e` receives the group id.
  options.argv = {"sh", "-c", "pwd; echo \"$QB_STOP_TEST\"; read -r a b c d e rest < /proc/$$/stat; echo \"group $e\""};
  options.cwd = dir.path();
  options.env = {{"QB_STOP_TEST", "set"}};
  options.pipe_stdout = true;
  ChildProcess child = ChildProcess::spawn(options);
  UniqueFd out = child.take_stdout();
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  // The output is read to its end before the wait, so the child cannot block on a full pipe.
  EXPECT_TRUE(child.wait().success());
  // The temporary folder may be reached through a symbolic link, so its resolved path is compared.
  EXPECT_EQ(text.substr(0, text.find('\n')), fs::canonical(dir.path()).string());
  EXPECT_NE(text.find("\nset\n"), std::string::npos);
  EXPECT_NE(text.find("group " + std::to_string(child.pid()) + "\n"), std::string::npos);  // its own group
}

// A failed exec must reach the caller as an exception and not as a child that starts and exits.
TEST(ChildProcessSpawn, AMissingProgramFails) {
  SpawnOptions options;
  options.argv = {"/nonexistent/program"};
  EXPECT_ANY_THROW(ChildProcess::spawn(options));
}

}  // namespace
}  // namespace qb::session
