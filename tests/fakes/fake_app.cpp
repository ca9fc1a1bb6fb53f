// A stand-in for the desktop app's side of live.sock, for tests of the programs that talk to it.
//
//   fake_app --log FILE [--max-seconds N]
//
// At start it runs the microbrowser's start-up clean-up (a stale browser.json goes), then binds
// live.sock in the data folder (QUILLBARROW_HOME) and reads one JSON message a line on each
// connection. Every line is appended to the log as received. A message {"type": "open_browser",
// "url": U} opens the microbrowser on U through the browser actions, as the app does; the
// outcome is logged as a line {"opened": ANSWER-OR-ERROR}. SIGTERM, or --max-seconds (default
// 300), closes the browser and ends the program.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.hpp"
#include "core/webtest/app_sink.hpp"
#include "core/webtest/browser_actions.hpp"
#include "core/webtest/microbrowser.hpp"
#include "platform/error.hpp"

namespace {

namespace webtest = qb::core::webtest;

std::string g_log;
std::mutex g_log_lock;
webtest::BrowserSlot g_slot;

void log_line(const std::string& line) {
  std::lock_guard guard(g_log_lock);
  std::ofstream(g_log, std::ios::app) << line << "\n";
}

void handle(const std::string& line) {
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(line);
  } catch (const std::exception&) {
    return;
  }
  if (!message.is_object() || message.value("type", "") != "open_browser") return;
  nlohmann::json outcome;
  try {
    nlohmann::json answer = webtest::browser_action(g_slot, qb::core::TestConfig{},
                                                    {{"action", "open"}, {"url", message.value("url", "")}});
    answer.erase("frame");
    outcome = {{"opened", answer}};
  } catch (const std::exception& e) {
    outcome = {{"opened", {{"error", qb::chain_text(e)}}}};
  }
  log_line(outcome.dump());
}

void serve(int fd) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      log_line(line);
      handle(line);
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int max_seconds = 300;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--log" && i + 1 < argc) g_log = argv[++i];
    else if (arg == "--max-seconds" && i + 1 < argc) max_seconds = std::atoi(argv[++i]);
  }
  if (g_log.empty()) {
    std::cerr << "fake_app: --log FILE is required\n";
    return 2;
  }
  webtest::clean_stale_browser(g_slot);
  const std::string path = webtest::app_socket_path().string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::cerr << "fake_app: cannot listen on " << path << "\n";
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([listener] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve, fd).detach();
    }
  }).detach();
  std::thread([max_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(max_seconds));
    ::kill(::getpid(), SIGTERM);
  }).detach();
  std::cout << "ready" << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  webtest::close_browser_slot(g_slot);
  ::unlink(path.c_str());
  return 0;
}
