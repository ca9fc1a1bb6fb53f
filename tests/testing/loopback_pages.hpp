// A folder served on loopback by Python's http.server for one test, and the chromium flags
// this machine's browser needs for the web test suites.
#pragma once

#include <fcntl.h>
#include <signal.h>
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
  explicit LoopbackPages(const std::filesystem::path& folder) {
    port_ = 0;
    // A free port: bind port 0 in the child would hide it from us, so probe a range instead.
    for (int attempt = 0; attempt < 50 && !port_; ++attempt) {
      int port = 21000 + int((::getpid() * 7 + attempt * 131) % 20000);
      pid_ = ::fork();
      if (pid_ == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
                 "--directory", folder.c_str(), (char*)nullptr);
        ::_exit(127);
      }
      HttpClient probe(HttpClientOptions{.total_timeout = std::chrono::seconds(1)});
      // Without an answer serving() says so.
      (void)poll_until(
          [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
              pid_ = -1;
              return true;  // the port was taken: try another
            }
            try {
              probe.get("http://127.0.0.1:" + std::to_string(port) + "/");
              port_ = port;
              return true;
            } catch (const std::exception&) {
              return false;
            }
          },
          std::chrono::seconds(10), std::chrono::milliseconds(20));
    }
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
