// A child started to die with its parent: the usual pipes, folder and start errors, and no
// life of its own once the process that started it is killed outright.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/proc/child_process.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {

std::string dc_read_all(int fd) {
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(DyingChild, StartsLikeAnyChild) {
  testing::TempDir dir;
  SpawnOptions options;
  options.argv = {"sh", "-c", "pwd >&2; echo \"$QB_DYING\" >&2; exit 7"};
  options.cwd = dir.path();
  options.env = {{"QB_DYING", "yes"}};
  options.pipe_stderr = true;
  options.die_with_parent = true;
  ChildProcess child = ChildProcess::spawn(options);
  UniqueFd err = child.take_stderr();
  EXPECT_EQ(dc_read_all(err.get()), dir.path().string() + "\nyes\n");
  EXPECT_EQ(child.wait().code, 7);

  options.argv = {"qb-no-such-program"};
  EXPECT_EQ(testing::error_chain_of([&] { ChildProcess::spawn(options); }),
            "could not start qb-no-such-program: No such file or directory (os error 2)");
  options.argv = {(dir / "missing").string()};
  EXPECT_EQ(testing::error_chain_of([&] { ChildProcess::spawn(options); }),
            "could not start " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(DyingChild, DiesWhenItsParentIsKilled) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    SpawnOptions options;
    options.argv = {"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 600"};
    options.die_with_parent = true;
    try {
      ChildProcess::spawn(options);
    } catch (...) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  pid_t grandchild = 0;
  EXPECT_TRUE(testing::poll_until([&] {
                std::ifstream in(pid_file);
                in >> grandchild;
                return grandchild != 0;
              }, std::chrono::seconds(5)));
  ASSERT_GT(grandchild, 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Orphans go to init (or a subreaper) and are reaped there: gone from /proc, or a zombie.
  const bool gone = testing::poll_until([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return !stat || line.empty() || (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z');
  }, std::chrono::seconds(5));
  EXPECT_TRUE(gone) << "the child outlived its killed parent";
}

}  // namespace
}  // namespace qb
