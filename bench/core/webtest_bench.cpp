// Web test benchmarks, run by hand:
// - the movie writer against ffmpeg stream-copying the same 3,000 chromium JPEG frames into a
//   .mov, and against `cat` of the same bytes (the disk's own limit), alternated run by run;
// - the WebDriver client's time per command (find, text, script, click) against chromedriver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

#include "core/webtest/capabilities.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/movie.hpp"
#include "core/webtest/page.hpp"
#include "platform/text/base64.hpp"
#include "support/processes.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With 60 distinct screenshots, 3,000 frames use each one 50 times. The four-digit file names
// below hold this up to 10,000 frames.
constexpr int kFrames = 3000;

// Members are destroyed in reverse order after the destructor body, so the session is ended while
// its driver and its profile folder still exist. If the constructor throws, that body does not run
// and just the members built so far are cleaned up.
struct ChromiumSession {
  LocalDriver driver;
  WdSession session;
  qb::testing::TempDir profile;
  ChromiumSession() {
    // Has to come first: the session below is opened at this driver's url.
    driver = start_chromedriver();
    Json caps = chrome_capabilities(TestConfig{}, "chrome", false, false);
    for (const char* flag : {"--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"})
      caps["goog:chromeOptions"]["args"].push_back(flag);
    caps["goog:chromeOptions"]["args"].push_back("--user-data-dir=" + profile.path().string());
    session = new_webdriver_session(caps, driver.url);
  }
  ~ChromiumSession() {
    // An exception leaving a destructor would terminate the whole benchmark run, so a failed
    // goodbye to the browser is swallowed.
    try {
      end_session(session);
    } catch (const Error&) {
    }
  }
};

// 3,000 frame files: 60 distinct screenshots of a page that changes between them, repeated.
const fs::path& frame_folder() {
  // Static, so the frames are made once per process and the folder lasts until exit. `made` is set
  // after the last file is written; if a step throws before that, the next call starts over.
  static qb::testing::TempDir dir;
  static bool made = false;
  if (made) return dir.path();
  // Local to this call: the browser is shut down before the function returns and does not run
  // beside the timed work.
  ChromiumSession chromium;
  navigate(chromium.session, "data:text/html,<h1 id=h>0</h1><p>" + std::string(400, 'x') + "</p>");
  std::vector<std::string> shots;
  for (int i = 0; i < 60; ++i) {
    // The hue is the shot number times 6, so shots 0 to 59 run from 0 to 354 degrees and no two
    // share a background.
    execute_script(chromium.session, "document.getElementById('h').textContent = arguments[0]; document.body.style.background = 'hsl(' + arguments[0] * 6 + ',60%,70%)';",
                   Json::array({i}));
    Json shot = cdp_execute(chromium.session, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}});
    shots.push_back(*base64_decode(shot["data"].get<std::string>()));
  }
  for (int i = 0; i < kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%04d.jpg", i);
    // Frame 61 gets shot 1, as 61 % 60 = 1. The temporary stream closes at the end of the
    // statement, which flushes the file.
    std::ofstream(dir.path() / name, std::ios::binary) << shots[i % shots.size()];
  }
  made = true;
  return dir.path();
}

// A file that cannot be opened gives an empty string, not an error; the wait for the port in
// MixServer relies on this.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the times by value because it sorts them. Needs at least one; with 9 runs the median is
// index 4, and an even count would give the upper of the two middle ones.
void report(benchmark::State& state, const std::string& name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  state.counters[name + "_median_ms"] = times[times.size() / 2];
  state.counters[name + "_spread_ms"] = times.back() - times.front();
}

void BM_MovieWriterAgainstFfmpeg(benchmark::State& state) {
  const fs::path& frames = frame_folder();
  qb::testing::TempDir out;
  std::vector<double> ours, ffmpeg, cat;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      // The writer lives in this inner block, so its destruction is also inside the measured time.
      MovieWriter w = MovieWriter::create(out / "ours.mov", 1280, 800);
      for (int i = 0; i < kFrames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%04d.jpg", i);
        // Steps of 100 match ffmpeg's 10 frames a second below. The last frame starts at 299,900
        // and the movie ends at 300,000, so it lasts as long as the others.
        w.append_frame(read_whole(frames / name), uint32_t(i * 100));
      }
      frames_to_movie(std::move(w), kFrames * 100);
    }
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    // -y is needed from the second iteration on, when ffmpeg.mov already exists. -c copy keeps
    // ffmpeg from encoding the JPEGs again.
    qb::bench::run_quiet({"ffmpeg", "-y", "-loglevel", "error", "-framerate", "10", "-i", (frames / "frame%04d.jpg").string(),
                          "-c", "copy", (out / "ffmpeg.mov").string()});
    ffmpeg.push_back(ms_since(t0));
    t0 = Clock::now();
    // The shell is there for the wildcard and the redirection; the wildcard stays outside the
    // quotes, or it would not expand.
    qb::bench::run_quiet({"sh", "-c", "cat '" + frames.string() + "'/frame*.jpg > '" + (out / "cat.bin").string() + "'"});
    cat.push_back(ms_since(t0));
  }
  report(state, "ours", ours);
  report(state, "ffmpeg", ffmpeg);
  report(state, "cat", cat);
}
BENCHMARK(BM_MovieWriterAgainstFfmpeg)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebDriverCommandMixOnChromedriver(benchmark::State& state) {
  ChromiumSession chromium;
  navigate(chromium.session, "data:text/html,<button id=b onclick='this.textContent++'>0</button>");
  const WdSession& s = chromium.session;
  int commands = 0;
  for (auto _ : state) {
    std::string b = find_element(s, "css selector", "#b");
    benchmark::DoNotOptimize(element_text(s, b));
    benchmark::DoNotOptimize(execute_script(s, "return 1;"));
    click_element(s, b);
    commands += 4;
  }
  state.counters["commands"] = commands;
  state.counters["per_command_ms"] =
      benchmark::Counter(double(commands), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Real time, because the client mostly waits for another process, which its own CPU time would not
// show.
BENCHMARK(BM_WebDriverCommandMixOnChromedriver)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// fake_webdriver with the routes of the mix, without a request log; its address.
struct MixServer {
  qb::testing::TempDir dir;
  pid_t pid = -1;
  std::string url;
  MixServer() {
    const std::string key = std::string(kElementKey);
    // The paths fix the session id fake-1 and the element id e1. The first route hands out e1,
    // which the client then puts into the text and click paths.
    Json routes = {
        {"POST /session/fake-1/element", Json::array({{{"json", {{"value", {{key, "e1"}}}}}}})},
        {"GET /session/fake-1/element/e1/text", Json::array({{{"json", {{"value", "0"}}}}})},
        {"POST /session/fake-1/execute/sync", Json::array({{{"json", {{"value", 1}}}}})},
        {"POST /session/fake-1/element/e1/click", Json::array({{{"json", {{"value", nullptr}}}}})}};
    // The stream is closed by the end of this statement, so the script is complete on disk before
    // the server starts.
    std::ofstream(dir / "script.json") << Json({{"routes", routes}}).dump();
    pid = qb::bench::start_quiet({(qb::testing::bin_dir() / "tests" / "fake_webdriver").string(), "--max-seconds", "900",
                                  (dir / "script.json").string()},
                                 {}, (dir / "port").string());
    // Waits up to 100 times 20 ms, about 2 seconds. A port counts once its newline is there, since
    // a read in mid-write could return the first digits alone.
    for (int i = 0; i < 100 && url.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string port = read_whole(dir / "port");
      if (port.find('\n') != std::string::npos) url = "http://127.0.0.1:" + port.substr(0, port.find('\n'));
    }
  }
  ~MixServer() { qb::bench::stop_process(pid, SIGTERM); }
};

// 10,000 commands through our client and through npm's selenium-webdriver, alternated.
void BM_WebDriverClientAgainstSelenium(benchmark::State& state) {
  // Keep this a multiple of 4: the loop makes 2,500 rounds of four commands, and the averages
  // divide by the full number.
  constexpr int kCommands = 10000;
  MixServer server;
  std::vector<double> ours, selenium;
  for (auto _ : state) {
    WdSession s = new_webdriver_session(Json::object(), server.url);
    // Started after the session is open, so creating it is not counted.
    auto t0 = Clock::now();
    for (int i = 0; i < kCommands / 4; ++i) {
      std::string b = find_element(s, "css selector", "#b");
      benchmark::DoNotOptimize(element_text(s, b));
      benchmark::DoNotOptimize(execute_script(s, "return 1;"));
      click_element(s, b);
    }
    ours.push_back(ms_since(t0));
    qb::testing::TempDir out;
    qb::bench::run_quiet({"node", (qb::testing::source_dir() / "bench" / "core" / "webdriver_client_selenium.mjs").string(),
                          server.url, std::to_string(kCommands)},
                         {{"QB_NODE_MODULES", qb::testing::node_modules().string()}}, (out / "ms").string());
    // The selenium time is the number its script wrote, not a time taken here. The leading 0
    // leaves a number unchanged and turns empty output into 0, where std::stod would throw.
    selenium.push_back(std::stod("0" + read_whole(out / "ms")));
  }
  // For example, 2,500 ms for 10,000 commands becomes 250 microseconds per command.
  for (double& t : ours) t = t * 1000.0 / kCommands;  // microseconds per command
  for (double& t : selenium) t = t * 1000.0 / kCommands;
  report(state, "ours_us_per_command", ours);
  report(state, "selenium_us_per_command", selenium);
}
BENCHMARK(BM_WebDriverClientAgainstSelenium)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qb::core::webtest
