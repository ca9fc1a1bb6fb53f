// A folder served on loopback by Python's http.server for one test, and the chromium flags
// this machine's browser needs for the web test suites.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"
#include "testing/poll.hpp"

namespace qb::testing {

class LoopbackPages {
 public:
  // The listening socket is made here on a port the system gives, and the server inherits it:
  // the port is known before the server runs, and no other program can take it in between.
  explicit LoopbackPages(const std::filesystem::path& folder) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    static constexpr const char* kServe = R"PY(
import functools, http.server, socket, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler, bind_and_activate=False)
server.socket.close()
server.socket = socket.socket(fileno=3)
server.server_address = server.socket.getsockname()
server.server_name, server.server_port = server.server_address
server.serve_forever()
)PY";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (listener == 3) ::fcntl(3, F_SETFD, 0);
      else ::dup2(listener, 3);
      ::execlp("python3", "python3", "-c", kServe, folder.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ::close(listener);
    if (pid_ > 0) port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPages() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackPages(const LoopbackPages&) = delete;
  LoopbackPages& operator=(const LoopbackPages&) = delete;

  bool serving() const { return port_ != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// Extra chromium flags for tests on this machine, on top of a capability object's own.
inline void add_test_browser_flags(Json& capabilities, const std::filesystem::path& profile) {
  Json& args = capabilities["goog:chromeOptions"]["args"];
  for (const char* flag : {"--no-sandbox", "--disable-gpu", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run"})
    args.push_back(flag);
  args.push_back("--user-data-dir=" + profile.string());
}

}  // namespace qb::testing
