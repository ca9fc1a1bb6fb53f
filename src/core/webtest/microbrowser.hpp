// The desktop app's microbrowser: its browser record, the recording of the person's own steps,
// page sizing, opening addresses, the shared-browser file through which web tests attach to it,
// and starting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct Browser {
  LocalDriver driver;
  std::shared_ptr<const WdSession> session;
  std::vector<std::string> windows;
  // Page sizing: a device emulation in force (narrow pages), and what the window adds around
  // the page, once measured.
  bool emulating = false;
  std::optional<std::pair<int64_t, int64_t>> window_extra;
  std::vector<RecordedStep> recording;
  bool editable = false;  // the last tap landed in an editable field
};

// An address typed without a scheme gets one: "http://" for localhost and 127.*, else "https://".
std::string complete_url(std::string_view text);

// Appends the step and saves the whole recording as the project "recorded by hand" in
// browser-recording.side of the data folder.
void record_action(Browser& browser, std::string_view command, std::string_view target, std::string_view value);

// Sizes the page to width x height: narrower than 500 by emulation inside a 500-wide page,
// otherwise by fitting the window around the page.
void set_view_size(Browser& browser, uint32_t width, uint32_t height);

// Completes the address, opens it, records an "open" step and clears the editable flag.
void cdp_navigate(Browser& browser, std::string_view address);

// The data folder's browser.json.
std::filesystem::path shared_browser_file();
Shared read_shared_browser();
// The pretty form with two-space indents, no final line break; readable by this user only.
void write_shared_browser(const Shared& shared);

// A .side file: "reading {path}" over a file error, "{path} is not a valid .side file" over the
// reader's.
SideProject read_side_file(const std::filesystem::path& path);

// A new headless, desktop-sized microbrowser with its profile, its user-agent fix and
// browser.json, sized to 1280 x 800 and showing `address`.
Browser start_microbrowser(std::string_view address, const TestConfig& config);

// Ends the session, deletes browser.json and releases the browser (killing its chromedriver).
void detach_run(Browser browser);

}  // namespace qb::core::webtest
