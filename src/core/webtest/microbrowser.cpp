#include "core/webtest/microbrowser.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/data_dir.hpp"
#include "core/webtest/browser_input.hpp"
#include "core/webtest/browser_recorder.hpp"
#include "core/webtest/capabilities.hpp"
#include "core/webtest/captures.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/tab_recorder.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return std::string(t);
}

// Delete Session on a driver that may be gone: the answer is waited for at most `limit`.
void delete_session_within(std::string_view webdriver, std::string_view session, std::chrono::seconds limit) {
  WdSession s = attach_webdriver_session(webdriver, session);
  HttpClientOptions options;
  options.total_timeout = limit;
  options.connect_timeout = limit;
  options.max_body = 1 << 20;
  s.client = std::make_shared<const HttpClient>(options);
  try {
    end_session(s);
  } catch (const Error&) {
    // The driver may be gone with its session: nothing is left to end then.
  }
}

}  // namespace

std::string complete_url(std::string_view text) {
  std::string t = trimmed(text);
  if (t.find("://") != std::string::npos || t.starts_with("about:") || t.starts_with("data:")) return t;
  if (t.starts_with("localhost") || t.starts_with("127.")) return "http://" + t;
  return "https://" + t;
}

void cdp_navigate(Browser& browser, std::string_view address) {
  const std::string url = complete_url(address);
  const WdSession& s = *browser.driver;
  navigate(s, url);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Json state = execute_script(s, "return document.readyState;");
    if (state == "complete") break;
    if (std::chrono::steady_clock::now() >= deadline) fail("the page didn't finish loading within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  record_action(browser, "open", url, "");
  browser.editable = false;
}

Browser open_microbrowser(std::string_view address, const TestConfig& config) {
  LocalDriver driver = local_driver_for(config);
  Json caps = chrome_capabilities(config, driver.browser, false, false);
  if (!config.capabilities && caps["goog:chromeOptions"]["args"].is_array()) {
    const fs::path profile = data_dir() / "browser-profile";
    create_folders(profile);
    fs::permissions(profile, fs::perms::owner_all);
    caps["goog:chromeOptions"]["args"].push_back("--user-data-dir=" + profile.string());
  }
  // Web tests the model writes run here too, fenced to their page.
  add_fence_flags(caps);
  auto session = std::make_shared<const WdSession>(new_webdriver_session(caps, driver.url));
  Browser browser;
  browser.driver = session;
  if (driver.chromedriver) browser.driver_process = std::move(driver);
  try {
    Json agent = execute_script(*session, "return navigator.userAgent;");
    if (agent.is_string() && agent.get<std::string>().find("HeadlessChrome") != std::string::npos) {
      cdp_execute(*session, "Emulation.setUserAgentOverride",
                  {{"userAgent", replace_all(agent.get<std::string>(), "HeadlessChrome", "Chrome")}});
    }
  } catch (const Error&) {
    // The pages then see the headless user agent; nothing else depends on it.
  }
  try {
    try {
      browser.tabs = window_handles(*session);
    } catch (const Error&) {
      // The list starts empty; the tabs are learned as they change.
    }
    resize_viewport(browser, 1280, 800);
    cdp_navigate(browser, address);
    // Published last: a web test that attaches must not find the browser before it shows its
    // first page, or that page's load would land on top of the test's.
    write_shared_browser({session->base_url, session->session_id});
  } catch (...) {
    close_browser(std::move(browser));
    throw;
  }
  return browser;
}

std::string microbrowser_devtools() {
  std::string text;
  try {
    if (!read_file_up_to(data_dir() / "browser-profile" / "DevToolsActivePort", text, 4096)) return "";
  } catch (const Error&) {
    return "";
  }
  const std::optional<uint64_t> port = parse_unsigned(std::string_view(text).substr(0, text.find('\n')), 65535);
  if (!port || *port == 0) return "";
  return fmt::format("127.0.0.1:{}", *port);
}

void close_browser(Browser browser) {
  try {
    stop_recording(browser);
  } catch (const Error&) {
    // A recording that cannot be stopped cleanly must not keep the browser open.
  }
  if (browser.driver) {
    try {
      end_session(*browser.driver);
    } catch (const Error&) {
      // The driver may be gone with its session: closing goes on.
    }
  }
  std::error_code ec;
  try {
    fs::remove(shared_browser_file(), ec);
  } catch (const Error&) {
    // No data folder: no shared-browser file to remove.
  }
  browser.driver_process.reset();  // kills and waits for a chromedriver of ours
}

void close_browser_slot(BrowserSlot& slot) {
  std::lock_guard guard(slot.lock);
  if (!slot.browser) return;
  Browser browser = std::move(*slot.browser);
  slot.browser.reset();
  close_browser(std::move(browser));
}

void clean_stale_browser(BrowserSlot& slot, const std::function<void()>& once_locked) {
  std::lock_guard guard(slot.lock);
  if (once_locked) once_locked();
  try {
    Shared shared = read_shared_browser();
    delete_session_within(shared.webdriver, shared.session, std::chrono::seconds(5));
  } catch (const Error&) {
    // No file, or one that cannot be read: nothing to end.
  }
  try {
    std::error_code ec;
    fs::remove(shared_browser_file(), ec);
  } catch (const Error&) {
    // No data folder: no shared-browser file to remove.
  }
  kill_stale_browsers();
}

void record_start(Browser& browser) {
  if (browser.recording) return;
  const fs::path movie = claim_free_name(captures_dir(), "Recording " + capture_stamp(), ".mov", " ");
  ScreenRecording recording;
  recording.started = std::chrono::steady_clock::now();
  std::promise<fs::path> result;
  recording.movie = result.get_future();
  recording.task = std::jthread([movie, started = recording.started, driver = browser.driver,
                                 result = std::move(result)](std::stop_token stop) mutable {
    try {
      result.set_value(record_tab(movie, started, *driver, stop).path);
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  browser.recording = std::move(recording);
}

std::optional<fs::path> stop_recording(Browser& browser) {
  if (!browser.recording) return std::nullopt;
  ScreenRecording recording = std::move(*browser.recording);
  browser.recording.reset();
  recording.task.request_stop();
  recording.task.join();
  try {
    return recording.movie.get();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    fail("the screen recording failed: {}", e.what());
  }
}

fs::path shared_browser_file() { return data_dir() / "browser.json"; }

Shared read_shared_browser() {
  const fs::path path = shared_browser_file();
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const Error&) {
    fail("no shared browser is open; open one in Quillbarrow (Microbrowser → Browse) first");
  }
  JsonDocument doc = JsonDocument::parse(*text);
  JsonRecord r(doc, doc.root(), "struct Shared", {"webdriver", "session"});
  return {r.string("webdriver"), r.string("session")};
}

void write_shared_browser(const Shared& shared) {
  OrderedJson json = {{"webdriver", shared.webdriver}, {"session", shared.session}};
  // The file names a live session: only this user may read it.
  write_file_atomic(shared_browser_file(), dump_json(json, JsonLayout::indented),
                    fs::perms::owner_read | fs::perms::owner_write);
}

SideProject read_side_file(const fs::path& path) {
  // Opened without waiting and refused unless a regular file: a named pipe nobody writes to
  // would hold the run up for ever, and a device has no end. Its errors name the file.
  const RegularFile file = RegularFile::open(path);
  if (file.size() > kSideFileLimit) {
    Error e(fmt::format("the file holds more than {} MiB", kSideFileLimit >> 20));
    e.context(fmt::format("reading {}", path.string()));
    throw e;
  }
  const std::string text = file.read_at(0, static_cast<size_t>(file.size()));
  return with_context(fmt::format("{} is not a valid .side file", path.string()), [&] { return read_side_project(text); });
}

}  // namespace qb::core::webtest
