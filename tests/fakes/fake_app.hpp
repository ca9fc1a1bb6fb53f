// Runs the stand-in desktop app of tests/fakes (fake_app) for one test, with the data folder the
// test's environment names: waits until it listens on live.sock, and stops it (closing its
// browser) on destruction or stop().
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/testing.hpp"

extern char** environ;

namespace qb::testing {

class FakeApp {
 public:
  // `log` receives every line the app reads, and a line {"opened": ...} after each open.
  explicit FakeApp(const std::filesystem::path& log, const std::map<std::string, std::string>& env = {}) {
    const std::filesystem::path program = bin_dir() / "tests" / "fake_app";
    if (!std::filesystem::exists(program)) throw std::runtime_error("fake_app is not built: " + program.string());
    std::vector<std::string> args = {program.string(), "--log", log.string(), "--max-seconds", "180"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    ready_ = line == "ready";
  }
  ~FakeApp() { stop(); }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  bool ready() const { return ready_; }
  // Ends the app; its exit status (0 after a clean close).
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
