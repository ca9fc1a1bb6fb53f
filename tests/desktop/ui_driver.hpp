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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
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
    // The leader is left unreaped until the group is killed: its id, and so the group's, cannot
    // pass to another process meanwhile.
    (void)testing::poll_until(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string output() const {
    try {
      return testing::read_file(log_);
    } catch (...) {
      return "";
    }
  }
  pid_t pid() const { return pid_; }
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

// A chromedriver on a port the system gives it, in a process group of its own; its address.
// Output goes to `log`. Chromedriver binds ::1 on port 0 and then 127.0.0.1 on the port it got
// there; when another program holds that one it ends ("IPv4 port not available"), and a new
// start gets a new port.
inline std::string start_chromedriver_group(std::unique_ptr<GroupProcess>& driver,
                                            const std::map<std::string, std::string>& env,
                                            const std::filesystem::path& log) {
  static constexpr std::string_view kStarted = "started successfully on port ";
  for (int start = 1; start <= 5; ++start) {
    driver = std::make_unique<GroupProcess>(std::vector<std::string>{"chromedriver", "--port=0"}, env, log);
    std::string out;
    size_t at = std::string::npos;
    (void)testing::poll_until(
        [&] {
          out = driver->output();
          at = out.rfind(kStarted);
          const bool named = at != std::string::npos && out.find('\n', at) != std::string::npos;
          return named || out.find("port not available") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (at != std::string::npos) return "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + kStarted.size())));
    if (out.find("port not available") == std::string::npos) break;
  }
  throw std::runtime_error("chromedriver did not start: " + driver->output());
}

// The loopback TCP port on which a program called `name` (its short name) in the process group
// `group` listens, for a server started on port 0 that does not say where it listens; 0 when
// none listens within `limit`.
inline int listening_port_in_group(pid_t group, const std::string& name,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  int port = 0;
  // The port stays 0 when none was found: the caller says so.
  (void)testing::poll_until(
      [&] {
        for (const auto& [pid, stat] : testing::process_files("stat")) {
          const std::filesystem::path process = "/proc/" + std::to_string(pid);
          // "pid (comm) state ppid pgrp ..."
          const size_t open = stat.find('('), close = stat.rfind(')');
          if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != name)
            continue;
          char state = 0;
          long ppid = 0, pgrp = 0;
          if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || pgrp != group) continue;
          std::vector<std::string> sockets;
          std::error_code ec;
          for (const auto& fd : std::filesystem::directory_iterator(process / "fd", ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target.starts_with("socket:[")) sockets.push_back(target.substr(8, target.size() - 9));
          }
          std::string table;
          try {
            table = testing::read_file(process / "net" / "tcp");
          } catch (...) {
            continue;
          }
          std::istringstream lines(table);
          std::string line;
          std::getline(lines, line);  // the heading
          while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
            words >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (st != "0A" || std::find(sockets.begin(), sockets.end(), inode) == sockets.end()) continue;
            port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
            return true;
          }
        }
        return false;
      },
      limit, std::chrono::milliseconds(20));
  return port;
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
