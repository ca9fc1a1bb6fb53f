// The WebDriver road in a real chromium driven by Debian's chromedriver, against pages served on
// loopback: sessions, navigation, scripts, screenshots, finds, input counted by the page, page
// logs, tabs, DevTools commands, window size and the phone-sized browser. Nothing of the run may
// outlive it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "core/webtest/capabilities.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/tab_recorder.hpp"
#include "platform/text/base64.hpp"
#include "testing/errors.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;

// Each handler rewrites the paragraph as clicks, double clicks and hovers, so one text read checks
// all three counts. The missing image and the console.error call are there on purpose: they supply
// the one failed request and the one console error that the log checks expect.
constexpr const char* kBrowserTestPage = R"html(<!doctype html>
<html><head><title>Counter page</title></head><body>
<button id="b" onclick="clicks++; show()" ondblclick="doubles++; show()" onmouseover="hovers++; show()">Go</button>
<p id="out" data-empty="">0 0 0</p>
<input id="name" value="" readonly-not>
<a id="next" href="/second.html">next page</a>
<img src="/missing.png">
<script>
let clicks = 0, doubles = 0, hovers = 0;
function show() { document.getElementById('out').textContent = clicks + ' ' + doubles + ' ' + hovers; }
console.error('boom', 42);
</script>
</body></html>)html";

// The two pages of the browser tests, served on loopback for one test.
class BrowserTestPages {
 public:
  // The files are written before the server starts, which is why pages_ is an optional filled in
  // the body and not a plain member. It is declared after dir_, so the server goes away before its
  // directory does.
  BrowserTestPages() {
    qb::testing::write_file(dir_ / "index.html", kBrowserTestPage);
    qb::testing::write_file(dir_ / "second.html", "<meta name=\"viewport\" content=\"width=device-width\"><title>Second</title><p>two</p>");
    pages_.emplace(dir_.path());
  }
  std::string url(const std::string& path) const { return pages_->url(path); }

 private:
  qb::testing::TempDir dir_;
  std::optional<qb::testing::LoopbackPages> pages_;
};

// The flags this machine's chromium needs, on top of the defaults.
Json browser_test_capabilities(const fs::path& profile, bool mobile) {
  Json caps = chrome_capabilities(TestConfig{}, "chrome", false, mobile);
  // A reference into caps: what is pushed here ends up in the returned value.
  Json& args = caps["goog:chromeOptions"]["args"];
  for (const char* flag : {"--no-sandbox", "--disable-gpu", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run"})
    args.push_back(flag);
  // A profile of its own keeps the sessions apart. The path also marks the browser's command line,
  // which processes_mentioning searches for.
  args.push_back("--user-data-dir=" + profile.string());
  return caps;
}

// Processes whose command line mentions `text`.
int processes_mentioning(const std::string& text) {
  int count = 0;
  for (const auto& [pid, cmdline] : qb::testing::process_files("cmdline"))
    if (cmdline.find(text) != std::string::npos) ++count;
  return count;
}

// Gives each test its own home directory and page server. The skip is in SetUp because a skip
// there also keeps the test body from running on a machine without chromium.
class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
    env_.set("QUILLBARROW_HOME", home_.path().string());
  }
  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
  BrowserTestPages pages_;
};

TEST_F(RealBrowser, DrivesAPageAndLeavesNothingBehind) {
  const fs::path profile = home_ / "profile-desktop";
  // Kept outside the block, since the driver object is gone when the process is looked for.
  pid_t driver_pid = 0;
  {
    LocalDriver driver = start_chromedriver();
    driver_pid = driver.chromedriver->pid();
    WdSession s = new_webdriver_session(browser_test_capabilities(profile, false), driver.url);
    navigate(s, pages_.url("/index.html"));
    EXPECT_EQ(page_title(s), "Counter page");
    EXPECT_EQ(current_url(s), pages_.url("/index.html"));
    EXPECT_EQ(execute_script(s, "return arguments[0] + arguments[1];", Json::array({2, 3})), 5);
    // The screenshot arrives as decoded bytes, so it starts with the eight-byte PNG signature.
    EXPECT_EQ(take_screenshot(s).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    std::string button = find_element(s, "css selector", "#b");
    std::string out = find_element(s, "css selector", "#out");
    EXPECT_EQ(element_text(s, button), "Go");
    // An attribute that is present but empty differs from one that is absent, which gives no
    // value.
    EXPECT_EQ(element_attribute(s, out, "data-empty"), std::optional<std::string>(""));
    EXPECT_EQ(element_attribute(s, out, "data-none"), std::nullopt);
    EXPECT_TRUE(element_displayed(s, button));
    EXPECT_TRUE(element_enabled(s, button));
    EXPECT_FALSE(element_selected(s, button));
    EXPECT_EQ(find_elements(s, "css selector", ".nothing").size(), 0u);
    // Finding one element throws when nothing matches, while the plural form above returns an
    // empty list. The lambda turns the error into its WebDriver code.
    auto missing = [&] {
      try {
        find_element(s, "css selector", "#nothing");
      } catch (const WebDriverError& e) {
        return e.wd().code;
      }
      return std::string("found");
    };
    EXPECT_EQ(missing(), "no such element");

    click_element(s, button);
    click_element(s, button);
    // The pointer has to leave the button, or the next move onto it would raise no second
    // mouseover.
    pointer_click(s, out, false);    // away from the button
    pointer_click(s, button, true);  // hover and double click
    // The pointer is already on the button, and the totals below leave no room for another click
    // or hover from this call.
    pointer_click(s, button, false);
    // Two clicks, then a double click's own two clicks; one double click; the pointer came over
    // the button twice.
    EXPECT_EQ(element_text(s, out), "4 1 2");

    std::string input = find_element(s, "css selector", "#name");
    // The literal is split because a hex escape takes every hex digit that follows, and "d" is
    // one. Typing a, b, c, Backspace, d leaves "abd".
    cdp_type_text(s, input, "abc\xEE\x80\x83" "d");  // U+E003 is Backspace
    EXPECT_EQ(element_value(s, input, false), "abd");
    // The field's readonly-not attribute is not readonly, so it must not make the field count as
    // locked.
    EXPECT_TRUE(element_editable(s, input, false));

    RunOutcome outcome;
    page_logs(s, outcome);
    // The same outcome is passed twice, so an entry reported again would break the exact counts
    // below.
    page_logs(s, outcome);  // nothing twice
    EXPECT_EQ(outcome.network_failures, std::vector<std::string>{"404 " + pages_.url("/missing.png")});
    ASSERT_EQ(outcome.console_errors.size(), 1u);
    EXPECT_NE(outcome.console_errors[0].find("\"boom\" 42"), std::string::npos) << outcome.console_errors[0];

    // returnByValue asks DevTools for the value itself; an object result would otherwise come back
    // as a handle.
    Json result = cdp_execute(s, "Runtime.evaluate", {{"expression", "6 * 7"}, {"returnByValue", true}});
    EXPECT_EQ(result["result"]["value"], 42);

    // Remembered for the way back: after a close, WebDriver has no current window until one is
    // chosen.
    std::string first = current_window(s);
    std::string tab = new_tab(s);
    EXPECT_EQ(window_handles(s).size(), 2u);
    // Opening a tab does not select it in WebDriver, so commands would still go to the first one.
    switch_window(s, tab);
    navigate(s, pages_.url("/second.html"));
    EXPECT_EQ(page_title(s), "Second");
    close_window(s);
    switch_window(s, first);
    EXPECT_EQ(window_handles(s), std::vector<std::string>{first});

    set_window_size(s, 1000, 700);
    EXPECT_EQ(webdriver_get(s, "/window/rect")["width"], 1000);
    end_session(s);
    EXPECT_NE(error_of([&] { page_title(s); }), qb::testing::kNoError);
  }
  // Signal 0 sends nothing and only asks whether the process exists. An exited child that was not
  // waited for still exists, so this also checks that the driver was reaped.
  EXPECT_EQ(::kill(driver_pid, 0), -1);
  EXPECT_EQ(processes_mentioning(profile.string()), 0);
}

// second.html has a device-width viewport tag, so its layout width is the phone's 390. Mobile
// Chrome lays out a page without the tag at a wider fallback width.
TEST_F(RealBrowser, MobileSessionGetsAPhoneSizedPage) {
  LocalDriver driver = start_chromedriver();
  WdSession s = new_webdriver_session(browser_test_capabilities(home_ / "profile-phone", true), driver.url);
  navigate(s, pages_.url("/second.html"));
  EXPECT_EQ(viewport_size(s, false).first, 390);
  end_session(s);
}

// Returns one line of codec, width, height and frame count. Counting makes ffprobe read the whole
// stream, so the number comes from the frames and not from a header. The path goes into single
// quotes for the shell and so must not contain one.
std::string ffprobe_summary(const fs::path& movie) {
  std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + movie.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

TEST_F(RealBrowser, TabRecorderMakesAMovieFfprobeReads) {
  LocalDriver driver = start_chromedriver();
  WdSession s = new_webdriver_session(browser_test_capabilities(home_ / "profile-rec", false), driver.url);
  navigate(s, pages_.url("/index.html"));
  const fs::path movie = home_ / "Recording.mov";
  auto start = std::chrono::steady_clock::now();
  std::stop_source stop;
  // Three seconds: a capture can take most of a second while other browsers load the machine.
  std::thread clicker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the recording's length, which bounds its frames
    stop.request_stop();
  });
  // Blocks until the stop is requested, which is why the request comes from another thread.
  TabMovie made = record_tab(movie, start, s, stop.get_token());
  const auto recorded = std::chrono::steady_clock::now() - start;
  clicker.join();
  EXPECT_EQ(made.path, movie);
  std::string summary = ffprobe_summary(movie);
  // Frames of the 1280 x 800 page (the window is 1280 x 900 with its bars), at most one a tick.
  int frames = 0, width = 0, height = 0;
  // The literal "mjpeg," also checks the codec: with another one nothing is converted and the
  // result is not 3.
  ASSERT_EQ(std::sscanf(summary.c_str(), "mjpeg,%d,%d,%d", &width, &height, &frames), 3) << summary;
  // A fresh capture supplies the expected size, so the test does not depend on how tall the
  // browser's bars are.
  auto shot = jpeg_size(base64_decode(cdp_execute(s, "Page.captureScreenshot", {{"format", "jpeg"}})["data"]
                                          .get<std::string>()).value());
  EXPECT_EQ(width, shot->first);
  EXPECT_EQ(height, shot->second);
  EXPECT_EQ(uint64_t(frames), made.frames);
  EXPECT_GE(frames, 2);
  // Dividing the durations gives whole ticks, and one more frame may fall at the very start. With
  // a tick of 100 ms, 3050 ms would allow 30 + 1 frames.
  EXPECT_LE(frames, recorded / kRecorderTick + 1);
  end_session(s);
}

}  // namespace
}  // namespace qb::core::webtest
