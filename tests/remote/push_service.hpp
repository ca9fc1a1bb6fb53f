// The loopback push service (tests/fakes/push_service.mjs) for one test: a test CA and a server
// certificate for the push services' names, the node process, its answers and its log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/http_client.hpp"
#include "testing/node_process.hpp"


namespace qb::remote::testing {

class FakePushService {
 public:
  // The names the certificate covers; each is pointed at the server through host overrides.
  static inline const std::vector<std::string> kHosts = {"fcm.googleapis.com", "web.push.apple.com",
                                                        "updates.push.services.mozilla.com"};

  FakePushService() {
    make_certificates();
    set_answers(nlohmann::json::object());
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const std::vector<std::string> args = {(dir_ / "server.pem").string(), (dir_ / "server.key").string(),
                                           (dir_ / "answers.json").string(), (dir_ / "log.jsonl").string()};
    try {
      pid_ = qb::testing::spawn_node_fake("push_service.mjs", args, &actions);
    } catch (...) {
      posix_spawn_file_actions_destroy(&actions);
      throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("push service did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  ~FakePushService() {
    close(stdin_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  FakePushService(const FakePushService&) = delete;
  FakePushService& operator=(const FakePushService&) = delete;

  uint16_t port() const { return port_; }
  // An endpoint URL at `host` (one of kHosts) with `path`.
  std::string endpoint(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  // What our HTTP client needs to reach it under the service names.
  HttpClientOptions client_options() const {
    HttpClientOptions options;
    options.extra_ca_file = (dir_ / "ca.pem").string();
    for (const auto& host : kHosts) options.host_overrides.push_back({host, port_, "127.0.0.1"});
    return options;
  }
  // path -> {"answer", "ua_private", "auth"}.
  void set_answers(const nlohmann::json& answers) {
    qb::testing::write_file(dir_ / "answers.tmp", answers.dump());
    std::filesystem::rename(dir_ / "answers.tmp", dir_ / "answers.json");
  }
  // The requests logged so far.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(dir_ / "log.jsonl")) return out;
    std::istringstream in(qb::testing::read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  void make_certificates() {
    std::vector<std::string> names;
    for (const auto& host : kHosts) names.push_back("DNS:" + host);
    std::string why;
    if (!qb::testing::make_test_certificates(dir_.path(), "server", names, &why))
      throw std::runtime_error("openssl failed: " + why);
  }

  qb::testing::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qb::remote::testing
