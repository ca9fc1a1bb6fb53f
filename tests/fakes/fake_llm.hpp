// Runs a scripted fake server of tests/fakes on loopback for one test (fake_llm unless another
// program is named, such as fake_webdriver): writes its script, starts it, reads its port, and
// gives back the requests it logged. The process is stopped on destruction.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/testing.hpp"

extern char** environ;

namespace qb::testing {

class FakeLlm {
 public:
  explicit FakeLlm(const nlohmann::json& script, const std::string& name = "fake_llm") {
    auto program = bin_dir() / "tests" / name;
    if (!std::filesystem::exists(program))
      throw std::runtime_error(name + " is not built: " + program.string());
    write_file(dir_ / "script.json", script.dump());
    log_ = dir_ / "requests.jsonl";
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {program.string(), "--log", log_.string(), "--max-seconds", "120",
                                     (dir_ / "script.json").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + name);
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port_ = std::stoi(line);
  }
  ~FakeLlm() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests received so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // Whole lines only: the server may be writing the last one while a test polls.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      if (end > at) out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The address of a loopback port on which nothing listens.
inline std::string closed_port_url() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

// One scripted reply.
inline nlohmann::json reply(int status, const nlohmann::json& json_body) {
  return {{"status", status}, {"json", json_body}};
}
inline nlohmann::json raw_reply(int status, const std::string& body) {
  return {{"status", status}, {"body", body}};
}

}  // namespace qb::testing
