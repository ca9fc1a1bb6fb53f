// The stand-in browser extension (tests/fakes/fake_browser_link) as a child process of a test or
// benchmark: its connection code is the first line it prints; it is stopped with its chromium
// when this handle goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/webtest/chrome.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::testing {

class FakeBrowserLink {
 public:
  explicit FakeBrowserLink(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), (bin_dir() / "tests" / "fake_browser_link").string());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') code_ += c;
    ::close(out[0]);
  }
  ~FakeBrowserLink() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (poll_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5), std::chrono::milliseconds(20)))
      return;
    core::webtest::kill_process_tree(pid_);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeBrowserLink(const FakeBrowserLink&) = delete;
  FakeBrowserLink& operator=(const FakeBrowserLink&) = delete;

  // "qbb1.…", or empty when the stand-in failed to start.
  const std::string& code() const { return code_; }

 private:
  pid_t pid_ = -1;
  std::string code_;
};

}  // namespace qb::testing
