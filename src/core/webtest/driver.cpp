#include "core/webtest/driver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/webtest/chrome.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/net/http_client.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

void release(std::unique_ptr<ChildProcess>& child) {
  if (!child) return;
  try {
    child->kill();
  } catch (const Error&) {
  }
  try {
    child->wait();
  } catch (const Error&) {
  }
  child.reset();
}

unsigned free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw os_error(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw os_error(errno);
  return ntohs(addr.sin_port);
}

}  // namespace

LocalDriver& LocalDriver::operator=(LocalDriver&& other) noexcept {
  release(chromedriver);
  url = std::move(other.url);
  browser = std::move(other.browser);
  chromedriver = std::move(other.chromedriver);
  return *this;
}

LocalDriver::~LocalDriver() { release(chromedriver); }

fs::path drivers_folder() {
  if (const char* folder = std::getenv("QUILLBARROW_DRIVERS")) return fs::path(folder);
  return data_dir() / "drivers";
}

LocalDriver start_chromedriver_at(const fs::path& executable) {
  const unsigned port = free_loopback_port();
  SpawnOptions options;
  options.argv = {executable.string(), fmt::format("--port={}", port)};
  options.discard_stderr = true;
  // The mark tells a later clean-up that this chromedriver is ours, wherever it was found.
  options.env = {{std::string(kDriverMarkName), "1"}};
  LocalDriver driver;
  driver.url = fmt::format("http://127.0.0.1:{}", port);
  driver.browser = "chrome";
  driver.chromedriver = std::make_unique<ChildProcess>(
      with_context(fmt::format("starting {}", executable.string()), [&] { return ChildProcess::spawn(options); }));
  HttpClientOptions probe_options;
  probe_options.total_timeout = std::chrono::seconds(2);
  probe_options.max_body_bytes = 1 << 16;
  const HttpClient probe(probe_options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    try {
      HttpResponse r = probe.get(driver.url + "/status");
      if (r.status >= 200 && r.status <= 299) return driver;
    } catch (const Error&) {
      // Not listening yet.
    }
    if (std::chrono::steady_clock::now() > deadline) fail("chromedriver did not start within 15 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

LocalDriver start_chromedriver() {
  kill_stale_browsers();
  if (auto on_path = find_on_path("chromedriver")) return start_chromedriver_at(*on_path);
  const std::string version = find_chrome_version();
  const std::string platform = chrome_platform();
  const fs::path executable =
      drivers_folder() / fmt::format("chromedriver-{}", version) / fmt::format("chromedriver-{}", platform) / "chromedriver";
  std::error_code ec;
  if (fs::exists(executable, ec) && fs::is_regular_file(executable, ec)) return start_chromedriver_at(executable);
  fail("downloading chromedriver is not available yet; install chromedriver or put it at {}", executable.string());
}

}  // namespace qb::core::webtest
