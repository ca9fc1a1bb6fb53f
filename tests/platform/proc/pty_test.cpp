#include "platform/proc/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Kills the program's group if the test has not finished with it in time, so that a blocked
// read ends (the pty then reads as ended) instead of hanging the suite.
class Watchdog {
 public:
  explicit Watchdog(Pty& pty, std::chrono::seconds limit = 30s)
      : thread_([this, &pty, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) pty.kill(SIGKILL);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

PtyOptions shell(const std::string& script, int rows = 24, int cols = 80) {
  PtyOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.rows = rows;
  options.cols = cols;
  return options;
}

PtyOptions program(std::vector<std::string> argv) {
  PtyOptions options;
  options.argv = std::move(argv);
  return options;
}

// Everything the program shows until the end of output.
std::string read_pty(Pty& pty) {
  std::string out;
  char buffer[4096];
  while (size_t n = pty.read(buffer)) out.append(buffer, n);
  return out;
}

// Output until `marker` has been seen (or the end of output).
std::string read_until(Pty& pty, std::string_view marker) {
  std::string out;
  char buffer[4096];
  while (out.find(marker) == std::string::npos) {
    size_t n = pty.read(buffer);
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

TEST(Pty, ProgramOutputArrivesAsATerminalShowsIt) {
  Pty pty(shell("printf 'hello\\n'; printf 'no newline'"));
  Watchdog watchdog(pty);
  // The terminal turns "\n" into "\r\n", as it does for any program.
  EXPECT_EQ(read_pty(pty), "hello\r\nno newline");
  EXPECT_EQ(pty.wait(), 0);
  // The end of output stays the end.
  char buffer[16];
  EXPECT_EQ(pty.read(buffer), 0u);
}

TEST(Pty, ProgramSeesItsTerminalAndSize) {
  Pty pty(
      shell("stty size; tty; test -t 0 && test -t 1 && test -t 2 && echo all-terminals;"
            " echo x > /dev/tty && echo controlling",
            33, 101));
  Watchdog watchdog(pty);
  std::string out = read_pty(pty);
  EXPECT_EQ(pty.wait(), 0);
  // "33 101", then the pts device, then both checks.
  ASSERT_EQ(out.rfind("33 101\r\n/dev/pts/", 0), 0u) << out;
  std::string after_name = out.substr(out.find("\r\n", 8) + 2);
  EXPECT_EQ(after_name, "all-terminals\r\nx\r\ncontrolling\r\n");
}

TEST(Pty, ResizeReachesTheProgram) {
  Pty pty(shell("trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.05; done"));
  Watchdog watchdog(pty);
  ASSERT_NE(read_until(pty, "ready\r\n").find("ready"), std::string::npos);
  pty.resize(40, 120);
  EXPECT_NE(read_until(pty, "40 120").find("40 120\r\n"), std::string::npos);
  EXPECT_EQ(pty.wait(), 0);
  EXPECT_THROW(pty.resize(0, 80), Error);
}

TEST(Pty, InputReachesTheProgram) {
  Pty pty(shell("read line; echo \"got:$line\""));
  Watchdog watchdog(pty);
  pty.write("hello\n");
  // The terminal echoes what was typed, then the program answers.
  EXPECT_EQ(read_pty(pty), "hello\r\ngot:hello\r\n");
  EXPECT_EQ(pty.wait(), 0);
}

TEST(Pty, LongInputIsWrittenWhole) {
  // More than the terminal's input queue holds: write() must wait for the program to read.
  Pty pty(shell("stty raw -echo; echo ready; head -c 200000 | wc -c"));
  Watchdog watchdog(pty);
  read_until(pty, "ready");  // raw mode: no "\r" added any more
  std::thread writer([&] { pty.write(std::string(200000, 'x')); });
  std::string out = read_pty(pty);
  writer.join();
  EXPECT_NE(out.find("200000"), std::string::npos) << out;
  EXPECT_EQ(pty.wait(), 0);
}

TEST(Pty, EnvironmentAndFolderAreTheGivenOnes) {
  testing::TempDir dir;
  PtyOptions options = shell("echo \"$QB_PTY_VALUE:${QB_PTY_GONE-unset}:$(pwd)\"");
  options.env = {{"QB_PTY_VALUE", "set here"}, {"QB_PTY_GONE", std::nullopt}};
  options.cwd = dir.path();
  ::setenv("QB_PTY_GONE", "inherited", 1);
  Pty pty(options);
  ::unsetenv("QB_PTY_GONE");
  Watchdog watchdog(pty);
  EXPECT_EQ(read_pty(pty), "set here:unset:" + std::filesystem::canonical(dir.path()).string() + "\r\n");
  EXPECT_EQ(pty.wait(), 0);
}

TEST(Pty, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -HUP $$", 128 + SIGHUP},
  };
  for (const Case& c : cases) {
    Pty pty(shell(c.script));
    Watchdog watchdog(pty);
    read_pty(pty);
    EXPECT_EQ(pty.wait(), c.code) << c.script;
    EXPECT_EQ(pty.try_wait(), c.code) << c.script;
    pty.kill(SIGKILL);  // reaped: nothing is sent anywhere
  }
}

TEST(Pty, TryWaitDoesNotBlock) {
  Pty pty(shell("read line; exit 7"));
  Watchdog watchdog(pty);
  EXPECT_EQ(pty.try_wait(), std::nullopt);
  pty.write("\n");
  read_pty(pty);
  // The output ends when the program closes the terminal, a moment before it has ended.
  std::optional<int> code;
  EXPECT_TRUE(testing::poll_until([&] { return (code = pty.try_wait()).has_value(); }, 5s));
  EXPECT_EQ(code, 7);
  EXPECT_EQ(pty.wait(), 7);
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for whoever adopted it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Pty, KillEndsTheWholeGroup) {
  for (int signal : {SIGTERM, SIGKILL}) {
    Pty pty(shell("sleep 300 & echo \"child:$!\"; wait"));
    Watchdog watchdog(pty);
    std::string out = read_until(pty, "\r\n");
    ASSERT_EQ(out.rfind("child:", 0), 0u) << out;
    pid_t grandchild = std::stoi(out.substr(6));
    ASSERT_FALSE(process_gone(grandchild));
    pty.kill(signal);
    EXPECT_EQ(pty.wait(), 128 + signal);
    EXPECT_TRUE(testing::poll_until([&] { return process_gone(grandchild); }, 5s))
        << "process " << grandchild << " outlived the group kill";
    EXPECT_EQ(read_pty(pty), "");
  }
}

TEST(Pty, StartFailuresAreErrorsAndLeaveNoChild) {
  testing::TempDir dir;
  struct Case {
    PtyOptions options;
    std::string message;
    std::string cause;
  };
  PtyOptions missing_folder = shell("true");
  missing_folder.cwd = dir / "nowhere";
  PtyOptions bad_size = shell("true", 0, 80);
  const Case cases[] = {
      {program({"/nonexistent/qb-program"}), "could not start /nonexistent/qb-program",
       "No such file or directory (os error 2)"},
      {program({"qb-no-such-program-on-path"}), "could not start qb-no-such-program-on-path",
       "No such file or directory (os error 2)"},
      {program({dir.path().string()}), "could not start " + dir.path().string(), "Permission denied (os error 13)"},
      {missing_folder, "could not start /bin/sh", "No such file or directory (os error 2)"},
      {bad_size, "could not start /bin/sh", "terminal size 0x80 is out of range"},
      {program({}), "could not start ", ""},
  };
  int before = testing::open_descriptors();
  for (const Case& c : cases) {
    try {
      Pty pty(c.options);
      ADD_FAILURE() << "started: " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.causes(), c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause});
    }
  }
  EXPECT_EQ(testing::open_descriptors(), before);
  int raw;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, NoDescriptorLeaksEitherWay) {
  int before = testing::open_descriptors();
  // A descriptor this process opened without close-on-exec must not reach the program.
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  {
    Pty pty(shell("ls /proc/$$/fd"));
    Watchdog watchdog(pty);
    std::string out = read_pty(pty);
    EXPECT_EQ(out, "0  1  2\r\n");
    EXPECT_EQ(pty.wait(), 0);
  }
  ::close(inheritable);
  EXPECT_EQ(testing::open_descriptors(), before);
}

}  // namespace
}  // namespace qb
