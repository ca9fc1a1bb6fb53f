// The desktop app's microbrowser: its browser record, the slot that holds the one open browser,
// opening and closing it, the screen recording's start and stop, the start-up clean-up, opening
// addresses, and the shared-browser file through which web tests attach to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/side.hpp"
#include "core/webtest/webdriver.hpp"

namespace qb::core::webtest {

// The record of browser.json: where the microbrowser's session is.
struct Shared {
  std::string webdriver;
  std::string session;
};

// A movie of the page being taken by a thread of its own, which holds its own handle to the
// driver. Only stop_recording ends it.
struct ScreenRecording {
  std::jthread task;                         // its stop token is the stop signal
  std::future<std::filesystem::path> movie;  // the finished movie, or the task's error
  std::chrono::steady_clock::time_point started;
};

struct Browser {
  std::shared_ptr<const WdSession> driver;
  std::optional<LocalDriver> driver_process;  // a chromedriver started for this browser
  std::vector<std::string> tabs;              // window handles, in the order they were learned
  std::vector<RecordedStep> steps;
  std::optional<std::string> press_target;    // locator under the last mouse press
  bool editable = false;                      // the last press landed on something that takes typing
  std::optional<std::pair<uint32_t, uint32_t>> emulated_size;  // narrow device metrics in force
  std::optional<std::pair<double, double>> window_chrome;      // outer window minus the viewport
  std::optional<ScreenRecording> recording;

  Browser() = default;
  Browser(Browser&&) noexcept = default;
  Browser& operator=(Browser&&) noexcept = default;
};

// The one microbrowser of the app: every action holds `lock` from start to answer; "status"
// only tries it.
struct BrowserSlot {
  std::mutex lock;
  std::optional<Browser> browser;
};

// An address typed without a scheme gets one: "http://" for localhost and 127.*, else "https://".
std::string complete_url(std::string_view text);

// Completes the address, opens it in the current tab, waits up to 60 s for the page to load
// ("the page didn't finish loading within 60 s"), then records an "open" step and clears the
// editable flag.
void cdp_navigate(Browser& browser, std::string_view address);

// A new headless, desktop-sized microbrowser with its kept profile, the arguments a fence
// around a written test needs (kFenceFlags), its user-agent fix and browser.json, sized to
// 1280 x 800 and showing `address`.
Browser open_microbrowser(std::string_view address, const TestConfig& config);

// The DevTools endpoint of the microbrowser's Chrome, "127.0.0.1:{port}", from the
// DevToolsActivePort file Chrome keeps in its profile; empty when there is none to read.
std::string microbrowser_devtools();

// Stops a recording (result dropped), ends the session, removes browser.json and releases the
// browser with its chromedriver. Never fails.
void close_browser(Browser browser);
// Waits for the slot, takes its browser out and closes it.
void close_browser_slot(BrowserSlot& slot);
// The start-up clean-up under the slot's lock: ends the session browser.json names (5 s at
// most), removes the file and ends leftover browsers and drivers of the profile. `once_locked`
// runs as soon as the lock is held, so a caller may go on knowing that no action comes first.
void clean_stale_browser(BrowserSlot& slot, const std::function<void()>& once_locked = {});

// Starts a movie "Recording {stamp}.mov" in the captures folder unless one runs.
void record_start(Browser& browser);
// Nothing when no recording runs; else stops it, waits and gives the movie's path, or the
// recording's error.
std::optional<std::filesystem::path> stop_recording(Browser& browser);

// The data folder's browser.json.
std::filesystem::path shared_browser_file();
// "no shared browser is open; open one in Quillbarrow (Microbrowser → Browse) first" when the
// file cannot be read; the JSON reader's error when it is damaged.
Shared read_shared_browser();
// The pretty form with two-space indents, no final line break; readable by this user only.
void write_shared_browser(const Shared& shared);

// The most a .side file may hold.
inline constexpr uint64_t kSideFileLimit = 16u << 20;
// A .side file: "reading {path}" over a file error (a pipe, a device or a folder: "not a regular
// file"; a larger file than kSideFileLimit: "the file holds more than 16 MiB"), "{path} is not a
// valid .side file" over the reader's.
SideProject read_side_file(const std::filesystem::path& path);

}  // namespace qb::core::webtest
