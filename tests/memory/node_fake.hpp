// A fake service written for node (tests/fakes/*.mjs) running for one test: started with its
// arguments, its port read from the first line it prints, killed when the test ends.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/node_process.hpp"


namespace qb::memory::test {

class NodeFake {
 public:
  NodeFake(const std::string& script, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    try {
      pid_ = qb::testing::spawn_node_fake(script, args, &actions);
    } catch (...) {
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      close(out[0]);
      throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.empty()) throw std::runtime_error(script + " did not start");
    port_ = static_cast<uint16_t>(std::stoi(line));
  }
  ~NodeFake() { stop(); }
  NodeFake(const NodeFake&) = delete;
  NodeFake& operator=(const NodeFake&) = delete;

  // Kills the service at once, as a crash would.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qb::memory::test
