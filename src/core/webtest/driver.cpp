#include "core/webtest/driver.hpp"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include "core/data_dir.hpp"
#include "core/webtest/chrome.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kShutdownLimit{5};

// Asked to shut down, chromedriver quits its browsers and removes the profiles it made for them
// before it exits; killed at once it leaves them behind. What does not end in time is killed.
void release(LocalDriver& driver) {
  if (driver.chromedriver) {
    HttpClientOptions options;
    options.total_timeout = kShutdownLimit;
    options.max_body = 1 << 16;
    try {
      HttpClient(options).get(driver.url + "/shutdown");
    } catch (const Error&) {
      // Not listening any more: it is waited for or killed below all the same.
    }
    const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    try {
      while (!driver.chromedriver->try_wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const Error&) {
      // Its state cannot be read: it is killed below.
    }
    // The browsers it started lead no group of their own: whatever of them is left goes with it.
    end_process_group(driver.chromedriver->pid(), kShutdownLimit);
    driver.chromedriver->kill_and_reap();
    driver.chromedriver.reset();
  }
  driver.folder.reset();
}

// How many times a start whose port was taken is made again before it counts as failed.
constexpr int kPortStarts = 5;

// The port of chromedriver's "ChromeDriver was started successfully on port N." on `fd`, its
// standard output, read until `deadline`; nothing when it ended saying that port was taken.
// Started on port 0, it is told its port by the system: a port chosen here and bound later by
// chromedriver could be taken by another program between, and this start would then talk to
// whatever holds it. But chromedriver binds ::1 on port 0 and then 127.0.0.1 on the port it was
// given there, which another program may already hold; it then ends with "IPv4 port not
// available", and a new start gets a new port.
std::optional<unsigned> read_listening_port(int fd, std::chrono::steady_clock::time_point deadline) {
  static constexpr std::string_view kStarted = "started successfully on port ";
  static constexpr std::string_view kTaken = "port not available";
  std::string seen;
  for (;;) {
    if (const size_t at = seen.find(kStarted); at != std::string::npos) {
      const char* digits = seen.data() + at + kStarted.size();
      const char* end = seen.data() + seen.size();
      unsigned port = 0;
      auto [after, ec] = std::from_chars(digits, end, port);
      if (after != end) {
        if (ec != std::errc() || port == 0 || port > 65535) fail("chromedriver named no port it listens on");
        return port;
      }
    } else if (seen.size() > 4096) {
      seen.erase(0, seen.size() - kStarted.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("chromedriver did not start within 15 s");
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled < 0 && errno != EINTR) throw os_error(errno, "waiting for chromedriver");
    if (polled <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (seen.find(kTaken) != std::string::npos) return std::nullopt;
      fail("chromedriver ended before it listened");
    }
    seen.append(buffer, static_cast<size_t>(n));
  }
}

// Whatever `out` carries until it ends is read and dropped, so that a full pipe never stops the
// program writing to it.
void drain_in_background(UniqueFd out) {
  async::ThreadGroup::background().spawn([out = std::make_shared<UniqueFd>(std::move(out))] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out->get(), buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  });
}

}  // namespace

LocalDriver& LocalDriver::operator=(LocalDriver&& other) noexcept {
  release(*this);
  url = std::move(other.url);
  browser = std::move(other.browser);
  chromedriver = std::move(other.chromedriver);
  folder = std::move(other.folder);
  return *this;
}

LocalDriver::~LocalDriver() { release(*this); }

fs::path drivers_folder() {
  if (const char* folder = std::getenv("QUILLBARROW_DRIVERS")) return fs::path(folder);
  return data_dir() / "drivers";
}

LocalDriver start_chromedriver_at(const fs::path& executable) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int start = 1;; ++start) {
    LocalDriver driver;
    driver.browser = "chrome";
    driver.folder = std::make_unique<LaunchFolder>();
    SpawnOptions options;
    options.argv = {executable.string(), "--port=0"};
    options.pipe_stdout = true;
    options.discard_stderr = true;
    // The mark tells a later clean-up that this chromedriver is ours, wherever it was found, and
    // whether the program that started it still runs.
    options.env = driver.folder->environment();
    options.env.emplace_back(std::string(kDriverMarkName), driver_mark_of(::getpid()));
    driver.chromedriver = std::make_unique<ChildProcess>(
        with_context(fmt::format("starting {}", executable.string()), [&] { return ChildProcess::spawn(options); }));
    driver.folder->hold(driver.chromedriver->pid());
    UniqueFd out = driver.chromedriver->take_stdout();
    if (const std::optional<unsigned> port = read_listening_port(out.get(), deadline)) {
      driver.url = fmt::format("http://127.0.0.1:{}", *port);
      drain_in_background(std::move(out));
      return driver;
    }
    if (start == kPortStarts) fail("chromedriver found its port taken at each of {} starts", kPortStarts);
  }
}

namespace {

// Where the Chrome-for-Testing indexes are asked for.
std::string index_host() {
  const char* host = std::getenv("QUILLBARROW_CHROME_INDEX");
  return host && *host ? std::string(host) : std::string("https://googlechromelabs.github.io");
}

// Downloaded code comes over HTTPS only; plain http only from this machine (a test's server).
void check_download_url(const std::string& url) {
  for (std::string_view allowed : {"https://", "http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                   "http://localhost/", "http://[::1]:", "http://[::1]/"})
    if (url.starts_with(allowed)) return;
  fail("refusing to download chromedriver from {}: only HTTPS addresses are allowed", url);
}

std::string fetch(const HttpClient& client, const std::string& url) {
  check_download_url(url);
  HttpResponse r = client.get(url);
  if (r.status >= 400 && r.status <= 599) fail("HTTP status {} for url ({})", status_text(r.status), url);
  if (r.body_error) fail("{}", *r.body_error);
  return std::move(r.body);
}

// An archive entry name that stays inside the folder it is unpacked into.
bool contained_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

// Unpacks a zip archive held in memory into `folder` with libarchive's safe extraction: names
// that stay inside the folder, no links, nothing written through a symbolic link.
void unpack_zip(const std::string& zip, const fs::path& folder) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), zip.data(), zip.size()) != ARCHIVE_OK)
    fail("unzipping chromedriver failed: {}", archive_error_string(in.get()));
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) fail("unzipping chromedriver failed: {}", archive_error_string(in.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!contained_entry_name(name) || archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
      fail("unzipping chromedriver failed: the archive entry {} would leave its folder", name);
    archive_entry_set_pathname(entry, (folder / name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      fail("unzipping chromedriver failed: {}", archive_error_string(out.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        fail("unzipping chromedriver failed: {}", archive_error_string(out.get()));
    }
    if (rc != ARCHIVE_EOF) fail("unzipping chromedriver failed: {}", archive_error_string(in.get()));
    archive_write_finish_entry(out.get());
  }
}

bool regular_executable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec)) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> chromedriver_download_url(const Json& entry, std::string_view platform) {
  if (!entry.is_object() || !entry.contains("downloads") || !entry["downloads"].is_object()) return std::nullopt;
  const Json& downloads = entry["downloads"];
  if (!downloads.contains("chromedriver") || !downloads["chromedriver"].is_array()) return std::nullopt;
  for (const Json& item : downloads["chromedriver"]) {
    if (!item.is_object() || !item.contains("platform") || item["platform"] != platform) continue;
    if (item.contains("url") && item["url"].is_string()) return item["url"].get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

fs::path download_chromedriver(const std::string& version, const std::string& platform, const fs::path& version_folder,
                               const fs::path& executable) {
  fs::create_directories(version_folder.parent_path());
  // Two starts download once: the second finds the executable when the lock is its.
  LockFile lock = LockFile::lock(version_folder.parent_path() / fmt::format("chromedriver-{}.lock", version),
                                 std::chrono::milliseconds(200), std::chrono::seconds(600),
                                 fmt::format("another start is still downloading chromedriver {}", version));
  if (regular_executable(executable)) return executable;
  fmt::print(stderr, "Downloading chromedriver {} for {}…\n", version, platform);
  HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(300);
  options.max_body = kDownloadLimit;
  const HttpClient client(options);
  const std::string host = index_host();
  std::optional<std::string> url;
  Json known = parse_json_strict(fetch(client, host + "/chrome-for-testing/known-good-versions-with-downloads.json"));
  if (known.is_object() && known.contains("versions") && known["versions"].is_array()) {
    for (const Json& entry : known["versions"]) {
      if (entry.is_object() && entry.contains("version") && entry["version"] == version) {
        url = chromedriver_download_url(entry, platform);
        break;
      }
    }
  }
  if (!url) {
    std::string build = version.substr(0, version.rfind('.') == std::string::npos ? version.size() : version.rfind('.'));
    Json latest = parse_json_strict(fetch(client, host + "/chrome-for-testing/latest-patch-versions-per-build-with-downloads.json"));
    if (latest.is_object() && latest.contains("builds") && latest["builds"].is_object() && latest["builds"].contains(build))
      url = chromedriver_download_url(latest["builds"][build], platform);
    if (!url) fail("no chromedriver published for Chrome {}", version);
  }
  std::string zip = fetch(client, *url);
  // Unpacked beside the cache, then renamed into place whole.
  const fs::path unpacking = version_folder.parent_path() / fmt::format(".chromedriver-{}.unpacking", version);
  fs::remove_all(unpacking);
  fs::create_directories(unpacking);
  try {
    unpack_zip(zip, unpacking);
  } catch (const Error&) {
    std::error_code ec;
    fs::remove_all(unpacking, ec);
    throw;
  }
  fs::remove_all(version_folder);
  fs::rename(unpacking, version_folder);
  return executable;
}

LocalDriver start_chromedriver() {
  kill_stale_browsers();
  if (auto on_path = find_on_path("chromedriver")) return start_chromedriver_at(*on_path);
  const std::string version = find_chrome_version();
  const std::string platform = chrome_platform();
  const fs::path executable =
      drivers_folder() / fmt::format("chromedriver-{}", version) / fmt::format("chromedriver-{}", platform) / "chromedriver";
  const fs::path version_folder = executable.parent_path().parent_path();
  if (regular_executable(executable)) return start_chromedriver_at(executable);
  download_chromedriver(version, platform, version_folder, executable);
  if (!regular_executable(executable))
    fail("the chromedriver download holds no executable chromedriver-{}/chromedriver", platform);
  return start_chromedriver_at(executable);
}

}  // namespace qb::core::webtest

namespace qb::core::webtest {

LocalDriver local_driver_for(const TestConfig& config) {
  if (config.webdriver_url) {
    LocalDriver driver;
    driver.url = *config.webdriver_url;
    driver.browser = config.browser;
    return driver;
  }
  if (config.browser != "chrome")
    fail("only chrome is managed automatically; for {} set test.webdriver_url to a running driver", config.browser);
  return start_chromedriver();
}

}  // namespace qb::core::webtest
