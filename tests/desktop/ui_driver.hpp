// Driving the web UI in a real browser for the UI tests: programs started in their own process
// group (a driver and everything it starts go together), and a WebDriver session with the few
// element and script calls the tests use.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/webtest/webdriver.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/error.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

extern char** environ;

namespace qb::desktop::ui_testing {

// A program in a process group of its own, its output (both streams) in a file; the group is
// killed when dropped.
class GroupProcess {
 public:
  GroupProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::filesystem::path log)
      : log_(std::move(log)) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    std::vector<std::string> args = argv;
    for (auto& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : env_text) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;
  ~GroupProcess() {
    ::kill(-pid_, SIGTERM);
    const bool ended = testing::poll_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                           std::chrono::seconds(5), std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
    if (!ended) ::waitpid(pid_, nullptr, 0);
  }

  std::string output() const {
    try {
      return testing::read_file(log_);
    } catch (...) {
      return "";
    }
  }
  // The output up to the end of the first line containing `text`; empty after `limit`.
  std::string wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::string upto;
    // Empty when it never came: the caller compares.
    (void)testing::poll_until(
        [&] {
          std::string out = output();
          if (auto at = out.find(text); at != std::string::npos) {
            auto end = out.find('\n', at);
            if (end != std::string::npos) upto = out.substr(0, end);
          }
          return !upto.empty();
        },
        limit, std::chrono::milliseconds(20));
    return upto;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// A TCP port nothing on this machine holds now, for a server that must be given its port.
// Taken below the kernel's range for outgoing connections' ports (from 32768), which a loaded
// machine's other connections may hold at any moment, and each tried by binding it first.
inline int unused_port() {
  static int next = 20000 + (::getpid() % 3000) * 4;
  for (;;) {
    const int port = next++;
    if (next >= 32768) next = 20000;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// A UDP port nothing is bound to now, for a device's sync endpoint.
inline int unused_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One WebDriver session with the calls the UI tests make.
class UiDriver {
 public:
  explicit UiDriver(core::webtest::WdSession session) : session_(std::move(session)) {}
  UiDriver(const UiDriver&) = delete;
  ~UiDriver() {
    try {
      core::webtest::end_session(session_);
    } catch (...) {
    }
  }
  const core::webtest::WdSession& session() const { return session_; }

  // Pages redraw parts of themselves as events come, so an element found a moment ago can be
  // gone when the call reaches it: the call is then made on the element found anew.
  template <class Call>
  auto on_element(const std::string& css, Call call) {
    for (int attempt = 1;; ++attempt) {
      try {
        return call(find(css));
      } catch (const std::exception& e) {
        if (attempt == 5 || std::string_view(e.what()).find("stale element reference") == std::string_view::npos) throw;
      }
    }
  }

  void go(const std::string& url) { post("/url", {{"url", url}}); }
  std::string find(const std::string& css) {
    return core::webtest::element_id_from_json(post("/element", {{"using", "css selector"}, {"value", css}}));
  }
  void click(const std::string& css) {
    on_element(css, [&](const std::string& id) { post("/element/" + id + "/click", Json::object()); });
  }
  void type(const std::string& css, const std::string& text) {
    on_element(css, [&](const std::string& id) { post("/element/" + id + "/value", {{"text", text}}); });
  }
  std::string text(const std::string& css) {
    return on_element(css, [&](const std::string& id) { return get("/element/" + id + "/text").get<std::string>(); });
  }
  // Runs `script` (a function body) in the page and gives its value.
  Json run(const std::string& script, Json args = Json::array()) {
    return post("/execute/sync", {{"script", script}, {"args", std::move(args)}});
  }
  // Waits until the expression `condition` is true in the page; false after `limit`.
  bool wait_until(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testing::poll_until(
        [&] {
          try {
            return run("return Boolean(" + condition + ");") == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        limit, std::chrono::milliseconds(50));
  }

 private:
  // A failed request names itself, so a failing test tells which step the browser refused.
  Json post(const std::string& path, const Json& body) {
    try {
      return core::webtest::webdriver_post(session_, path, body);
    } catch (const std::exception& e) {
      throw std::runtime_error("POST " + path + " " + body.dump() + ": " + chain_text(e));
    }
  }
  Json get(const std::string& path) {
    try {
      return core::webtest::webdriver_get(session_, path);
    } catch (const std::exception& e) {
      throw std::runtime_error("GET " + path + ": " + chain_text(e));
    }
  }

  core::webtest::WdSession session_;
};

inline bool has_program(const std::string& name) {
  return testing::run_process({"sh", "-c", "command -v " + name}).status == 0;
}

// A model server script that answers every planning request with one task titled `title`.
inline Json one_task_plan(const std::string& title) {
  Json plan = {{"tasks",
                {{{"key", "a"}, {"title", title}, {"description", ""}, {"parent", ""},
                  {"depends_on", Json::array()}, {"acceptance_criteria", {"done"}}, {"estimate_minutes", 10}}}}};
  Json chat = testing::reply(
      200, {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", plan.dump()}}}, {"done", true}});
  return Json{{"routes", {{"/api/chat", Json::array({chat})}}}};
}

// The built UI bundle that `qb serve --static` serves.
inline std::filesystem::path built_ui() { return testing::bin_dir() / "ui" / "dist"; }

}  // namespace qb::desktop::ui_testing
