// Runs the stand-in desktop app (tests/fakes/fake_app) with the test's data folder (the
// environment's QUILLBARROW_HOME) until the end of the test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/testing.hpp"

extern char** environ;

namespace qb::testing {

// The stand-in app, started with this test's data folder and stopped at the end.
class FakeApp {
 public:
  explicit FakeApp(const std::filesystem::path& log) {
    const std::filesystem::path program = qb::testing::bin_dir() / "tests" / "fake_app";
    std::vector<std::string> args = {program.string(), "--log", log.string(), "--max-seconds", "120"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    ready_ = line == "ready";
  }
  ~FakeApp() { stop(); }
  bool ready() const { return ready_; }
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qb::testing
