// The microbrowser driven as the app drives it, through browser_action on a real slot with
// headless chromium and pages served on loopback: opening, navigation, taps and typing with what
// they record, keys, scrolling, sizing, tabs opened by the page and by the person, the busy
// status, captures, saving and closing.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/webtest/browser_actions.hpp"
#include "core/webtest/browser_recorder.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/page.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::FakeLlm;

Json html_page(const std::string& body, int delay_ms = 0) {
  Json reply = {{"status", 200}, {"headers", {{"content-type", "text/html"}}}, {"body", body}};
  if (delay_ms) reply["delay_ms"] = delay_ms;
  return Json::array({reply});
}

// Boxes 200 x 40 at the left edge, 100 pixels apart, on a page taller than the viewport.
const char* const kFormPage = R"(<!doctype html><title>Form</title>
<style>body{margin:0;height:3000px} .b{position:absolute;left:0;width:200px;height:40px;margin:0;padding:0;border:0}</style>
<input id="q" class="b" style="top:0">
<input name="n" class="b" style="top:100px">
<a id="pop" href="/two.html" target="_blank" class="b" style="top:200px">Pop</a>
<button class="b" style="top:300px" onclick="document.title='clicked'"><span>Go</span></button>)";

// Fractions of the 1280 x 800 viewport at the middle of each box.
constexpr double kBoxX = 100.0 / 1280;
double box_y(int row) { return (row * 100 + 20) / 800.0; }

class BrowserActions : public ::testing::Test {
 protected:
  BrowserActions()
      : pages_(Json{{"routes",
                 {{"/form.html", html_page(kFormPage)},
                  {"/two.html", html_page("<!doctype html><title>Two</title><p>second</p>")},
                  {"/slow.html", html_page("<!doctype html><title>Slow</title>", 1500)}}}}) {
    env_.set("QUILLBARROW_HOME", home_.path().string());
  }
  ~BrowserActions() override { close_browser_slot(slot_); }

  Json act(const Json& request) { return browser_action(slot_, config_, request); }
  std::string act_error(const Json& request) { return error_of([&] { act(request); }); }
  std::string page(const std::string& name) { return pages_.url() + "/" + name; }
  Json run_script(const std::string& script) { return execute_script(*slot_.browser->driver, script); }
  // Polls a page value until it equals `want` (scrolling may be animated).
  Json settle_on(const std::string& script, const Json& want) {
    Json v;
    // The caller compares the value seen.
    (void)qb::testing::poll_until([&] { return (v = run_script(script)) == want; }, std::chrono::seconds(2),
                            std::chrono::milliseconds(20));
    return v;
  }
  static Json steps_of(const Json& state) { return state.at("steps"); }
  static Json step(const std::string& command, const std::string& target, const std::string& value = "") {
    return {{"command", command}, {"target", target}, {"value", value}};
  }
  static std::string active_title(const Json& state) {
    for (const Json& tab : state.at("tabs"))
      if (tab.at("active") == true) return tab.at("title");
    return "<none>";
  }

  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
  FakeLlm pages_;
  BrowserSlot slot_;
  TestConfig config_;
};

bool actions_chromium_missing() { return !find_on_path("chromedriver") || !find_on_path("chromium"); }

TEST_F(BrowserActions, WithoutABrowser) {
  EXPECT_EQ(act({{"action", "status"}}), Json::parse(R"({"busy":false,"open":false})"));
  EXPECT_EQ(act(Json::object()), Json::parse(R"({"open":false})"));
  EXPECT_EQ(act({{"action", 5}}), Json::parse(R"({"open":false})"));
  EXPECT_EQ(act({{"action", "close"}}), Json::parse(R"({"open":false})"));
  for (const char* action : {"go", "tap", "fly", "save", "screenshot", "tab_new"})
    EXPECT_EQ(act_error({{"action", action}}), "the browser isn't open; enter a web address") << action;
  EXPECT_EQ(act_error({{"action", "open"}}), "enter a web address");
  EXPECT_EQ(act_error({{"action", "open"}, {"url", " \t\u3000"}}), "enter a web address");
  EXPECT_FALSE(fs::exists(home_ / "browser-recording.side"));
}

TEST_F(BrowserActions, DrivenByHand) {
  if (actions_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  const std::string form = page("form.html");
  Json state = act({{"action", "open"}, {"url", form}});
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"editable", "frame", "open", "recording", "steps", "tabs", "title", "url",
                                            "viewport"}));
  EXPECT_EQ(state["title"], "Form");
  EXPECT_EQ(state["url"], form);
  EXPECT_EQ(state["viewport"], Json::array({1280.0, 800.0}));
  EXPECT_EQ(state["recording"], nullptr);
  EXPECT_EQ(state["editable"], false);
  EXPECT_EQ(steps_of(state), Json::array({step("open", form)}));
  EXPECT_TRUE(state["frame"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  ASSERT_EQ(state["tabs"].size(), 1u);
  EXPECT_EQ(state["tabs"][0]["active"], true);
  EXPECT_EQ(state["tabs"][0]["title"], "Form");
  EXPECT_EQ(state["tabs"][0]["url"], form);
  EXPECT_EQ(act_error({{"action", "fly"}}), "unknown browser action fly");
  EXPECT_EQ(act_error({{"action", "open"}, {"url", "  "}}), "enter a web address");
  EXPECT_TRUE(slot_.browser.has_value());  // a refused open leaves the browser open

  // A tap on a field records a click and offers the keyboard; typing and corrections keep one
  // "type" step; Tab is recorded against the field it leaves.
  state = act({{"action", "tap"}, {"x", kBoxX}, {"y", box_y(0)}});
  EXPECT_EQ(state["editable"], true);
  act({{"action", "text"}, {"text", "ab"}});
  act({{"action", "key"}, {"key", "Backspace"}});
  state = act({{"action", "key"}, {"key", "Tab"}});
  act({{"action", "type"}, {"text", "z"}});
  state = act({{"action", "key"}, {"key", "Escape"}});
  EXPECT_EQ(steps_of(state), Json::array({step("open", form), step("click", "id=q"), step("type", "id=q", "a"),
                                          step("sendKeys", "id=q", "${KEY_TAB}"), step("type", "name=n", "z")}));
  EXPECT_EQ(run_script("return [document.getElementById('q').value, document.querySelector('[name=n]').value];"),
            Json::array({"a", "z"}));
  EXPECT_EQ(act_error({{"action", "key"}, {"key", "F5"}}), "unknown key F5");
  EXPECT_EQ(act_error({{"action", "key"}}), "unknown key ");
  act({{"action", "key"}, {"key", "SelectAll"}});
  EXPECT_EQ(run_script("const f = document.activeElement; return [f.selectionStart, f.selectionEnd];"),
            Json::array({0, 1}));

  // The background, a drag and a pointer move record nothing; a tap on a span inside a button
  // names the button.
  state = act({{"action", "tap"}, {"x", 0.9}, {"y", 0.9}});
  EXPECT_EQ(state["editable"], false);
  act({{"action", "mouse"}, {"kind", "down"}, {"x", kBoxX}, {"y", box_y(3)}});
  act({{"action", "mouse"}, {"kind", "up"}, {"x", kBoxX}, {"y", box_y(1)}});
  EXPECT_EQ(act({{"action", "mouse"}, {"kind", "move"}, {"x", 0.5}}), Json::parse(R"({"open":true})"));
  EXPECT_EQ(act({{"action", "mouse"}}), Json::parse(R"({"open":true})"));
  state = act({{"action", "tap"}, {"x", 20.0 / 1280}, {"y", box_y(3)}});
  EXPECT_EQ(state["title"], "clicked");
  EXPECT_EQ(steps_of(state).size(), 6u);
  EXPECT_EQ(steps_of(state).back(), step("click", "xpath=//button[normalize-space()='Go']"));

  // The recording file follows every step; the first "open" is written as a path.
  SideProject recorded = read_side_file(home_ / "browser-recording.side");
  EXPECT_EQ(recorded.url, pages_.url());
  ASSERT_EQ(recorded.tests.size(), 1u);
  ASSERT_EQ(recorded.tests[0].commands.size(), 6u);
  EXPECT_EQ(recorded.tests[0].commands[0].target, "/form.html");
  EXPECT_EQ(recorded.tests[0].commands[2].value, "a");

  // Scrolling counts viewport heights, at most five.
  act({{"action", "scroll"}, {"dy", 1}});
  EXPECT_EQ(settle_on("return scrollY;", 800), 800);
  act({{"action", "scroll"}, {"dy", -0.5}});
  EXPECT_EQ(settle_on("return scrollY;", 400), 400);
  act({{"action", "scroll"}, {"dy", 12}});
  EXPECT_EQ(settle_on("return scrollY;", 2200), 2200);  // the page's end
  act({{"action", "wheel"}, {"dy", -200}});
  EXPECT_EQ(settle_on("return scrollY;", 2000), 2000);
  EXPECT_EQ(act_error({{"action", "scroll"}}), "missing `dy`");

  // Sizes are held to their ranges; a narrow one is emulated, a wide one fits the window.
  EXPECT_EQ(act({{"action", "resize"}, {"width", 100}, {"height", 100}})["viewport"], Json::array({320.0, 400.0}));
  EXPECT_EQ(run_script("return outerWidth >= 500;"), true);
  EXPECT_EQ(act({{"action", "resize"}, {"width", 1024.9}, {"height", 5000}})["viewport"], Json::array({1024.0, 2400.0}));
  EXPECT_EQ(act_error({{"action", "resize"}, {"height", 700}}), "missing `width`");
  EXPECT_EQ(act_error({{"action", "resize"}, {"width", 700}}), "missing `height`");
  EXPECT_EQ(act({{"action", "resize"}, {"width", 1280}, {"height", 800}})["viewport"], Json::array({1280.0, 800.0}));

  // "status" answers at once while another action holds the browser.
  std::thread slow([&] { act({{"action", "go"}, {"url", page("slow.html")}}); });
  // Once the page is asked for, whose answer takes 1.5 s: the action holds the browser till then.
  EXPECT_TRUE(qb::testing::poll_until([&] {
    for (const Json& r : pages_.requests())
      if (r["target"] == "/slow.html") return true;
    return false;
  }));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(act({{"action", "status"}}), Json::parse(R"({"busy":true,"open":true})"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
  slow.join();
  EXPECT_EQ(act({{"action", "status"}}), Json::parse(R"({"busy":false,"open":true})"));
  EXPECT_EQ(act_error({{"action", "go"}, {"url", 5}}), "missing url");
  state = act({{"action", "back"}});
  EXPECT_EQ(state["title"], "clicked");  // the same document, from the back-forward cache or not
  state = act({{"action", "forward"}});
  EXPECT_EQ(state["title"], "Slow");

  // Closing keeps nothing behind.
  EXPECT_EQ(act({{"action", "close"}}), Json::parse(R"({"open":false})"));
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
  EXPECT_EQ(act({{"action", "state"}}), Json::parse(R"({"open":false})"));
}

TEST_F(BrowserActions, Tabs) {
  if (actions_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  act({{"action", "open"}, {"url", page("form.html")}});
  const std::string a = slot_.browser->tabs.at(0);

  // A link with target=_blank: its tab becomes current; a second tap does not switch again.
  Json state = act({{"action", "tap"}, {"x", kBoxX}, {"y", box_y(2)}});
  ASSERT_EQ(state["tabs"].size(), 2u);
  EXPECT_EQ(active_title(state), "Two");
  EXPECT_EQ(state["title"], "Two");
  EXPECT_EQ(slot_.browser->tabs.size(), 2u);
  const std::string b = slot_.browser->tabs.at(1);
  state = act({{"action", "tap"}, {"x", 0.5}, {"y", 0.5}});
  EXPECT_EQ(active_title(state), "Two");

  // A blank "url" opens an empty tab without navigating or recording.
  const size_t steps_before = slot_.browser->steps.size();
  state = act({{"action", "tab_new"}, {"url", "   "}});
  ASSERT_EQ(state["tabs"].size(), 3u);
  const std::string c = slot_.browser->tabs.at(2);
  EXPECT_EQ(state["tabs"][2]["active"], true);
  EXPECT_EQ(slot_.browser->steps.size(), steps_before);

  // Closing a background tab keeps the current one; closing the current one moves to the tab
  // before it, or to the new first tab.
  state = act({{"action", "tab_close"}, {"id", b}});
  EXPECT_EQ(slot_.browser->tabs, (std::vector<std::string>{a, c}));
  EXPECT_EQ(current_window(*slot_.browser->driver), c);
  state = act({{"action", "tab_new"}, {"url", page("two.html")}});
  EXPECT_EQ(state["title"], "Two");
  EXPECT_EQ(slot_.browser->steps.back(), (RecordedStep{"open", page("two.html"), ""}));
  const std::string d = slot_.browser->tabs.at(2);
  act({{"action", "tab_close"}, {"id", d}});
  EXPECT_EQ(current_window(*slot_.browser->driver), c);
  state = act({{"action", "tab_switch"}, {"id", a}});
  EXPECT_EQ(state["title"], "Form");
  act({{"action", "tab_close"}, {"id", a}});
  EXPECT_EQ(current_window(*slot_.browser->driver), c);
  EXPECT_EQ(slot_.browser->tabs, (std::vector<std::string>{c}));
  EXPECT_EQ(act_error({{"action", "tab_switch"}, {"id", a}}), "that tab is closed");
  EXPECT_EQ(act_error({{"action", "tab_close"}, {"id", b}}), "that tab is closed");
  EXPECT_EQ(act_error({{"action", "tab_switch"}}), "missing tab id");
  EXPECT_EQ(act_error({{"action", "tab_close"}, {"id", 1}}), "missing tab id");

  // A narrow size holds in a new tab too.
  act({{"action", "resize"}, {"width", 400}, {"height", 700}});
  state = act({{"action", "tab_new"}});
  EXPECT_EQ(state["viewport"], Json::array({400.0, 700.0}));

  // The last tab closes the browser.
  act({{"action", "tab_close"}, {"id", slot_.browser->tabs.back()}});
  EXPECT_EQ(act({{"action", "tab_close"}, {"id", c}}), Json::parse(R"({"open":false})"));
  EXPECT_FALSE(slot_.browser.has_value());
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
  EXPECT_EQ(act({{"action", "state"}}), Json::parse(R"({"open":false})"));
}

TEST_F(BrowserActions, CapturesAndSaves) {
  if (actions_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  act({{"action", "open"}, {"url", page("form.html")}});
  act({{"action", "tap"}, {"x", kBoxX}, {"y", box_y(0)}});
  act({{"action", "text"}, {"text", "hello"}});

  // Screenshots go to captures/ and never replace one another.
  Json first = act({{"action", "screenshot"}});
  Json second = act({{"action", "screenshot"}});
  ASSERT_TRUE(first.contains("captured"));
  EXPECT_EQ(first["captured"]["kind"], "screenshot");
  const fs::path one = first["captured"]["path"].get<std::string>(), two = second["captured"]["path"].get<std::string>();
  EXPECT_NE(one, two);
  const std::regex shot_name(R"(Screenshot \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d( 2)?\.png)");
  for (const fs::path& p : {one, two}) {
    EXPECT_EQ(p.parent_path(), home_ / "captures");
    EXPECT_TRUE(std::regex_match(p.filename().string(), shot_name)) << p;
    EXPECT_EQ(qb::testing::read_file(p).substr(0, 8), "\x89PNG\r\n\x1a\n");
  }

  // A movie: "resize" changes nothing while it runs; ffprobe reads the file.
  EXPECT_FALSE(act({{"action", "record_stop"}}).contains("captured"));
  Json state = act({{"action", "record_start"}});
  ASSERT_TRUE(state["recording"].is_number());
  act({{"action", "record_start"}});  // one runs already: nothing changes
  state = act({{"action", "resize"}});
  EXPECT_EQ(state["viewport"], Json::array({1280.0, 800.0}));
  // The seconds it has run, counting up.
  EXPECT_TRUE(qb::testing::poll_until([&] { return act({{"action", "state"}})["recording"].get<double>() >= 0.8; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(50)));
  state = act({{"action", "state"}});
  EXPECT_GE(state["recording"].get<double>(), 0.8);
  state = act({{"action", "record_stop"}});
  ASSERT_TRUE(state.contains("captured")) << state.dump().substr(0, 300);
  EXPECT_EQ(state["recording"], nullptr);
  EXPECT_EQ(state["captured"]["kind"], "video");
  const fs::path movie = state["captured"]["path"].get<std::string>();
  EXPECT_EQ(movie.parent_path(), home_ / "captures");
  EXPECT_TRUE(std::regex_match(movie.filename().string(), std::regex(R"(Recording \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.mov)")));
  auto probe = qb::testing::run_process(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0", movie.string()});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "video,1280,800\n");
  EXPECT_FALSE(act({{"action", "record_stop"}}).contains("captured"));

  // Saves: the slug and the UTC stamp; the project holds the steps with a relative "open".
  state = act({{"action", "save"}, {"name", "My Test!"}});
  const fs::path saved = state["saved"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), home_ / "recordings");
  EXPECT_TRUE(std::regex_match(saved.filename().string(), std::regex(R"(my-test-\d{8}-\d{6}\.side)"))) << saved;
  SideProject project = read_side_file(saved);
  EXPECT_EQ(project.name, "My Test!");
  EXPECT_EQ(project.url, pages_.url());
  ASSERT_EQ(project.tests.size(), 1u);
  EXPECT_EQ(project.tests[0].name, "My Test!");
  std::vector<std::string> commands;
  for (const SideCommand& c : project.tests[0].commands) commands.push_back(c.command + " " + c.target + " " + c.value);
  EXPECT_EQ(commands, (std::vector<std::string>{"open /form.html ", "click id=q ", "type id=q hello"}));
  state = act({{"action", "save"}, {"name", " "}});
  EXPECT_TRUE(std::regex_match(fs::path(state["saved"].get<std::string>()).filename().string(),
                               std::regex(R"(recorded-\d{8}-\d{6}\.side)")));
  state = act({{"action", "save"}, {"name", "!!"}});
  EXPECT_TRUE(std::regex_match(fs::path(state["saved"].get<std::string>()).filename().string(),
                               std::regex(R"(-\d{8}-\d{6}\.side)")));

  // "clear" empties the steps and the recording file.
  state = act({{"action", "clear"}});
  EXPECT_EQ(steps_of(state), Json::array());
  SideProject cleared = read_side_file(home_ / "browser-recording.side");
  EXPECT_EQ(cleared.url, "");
  ASSERT_EQ(cleared.tests.size(), 1u);
  EXPECT_TRUE(cleared.tests[0].commands.empty());

  // "close" during a movie still writes it; a new browser has no recording.
  // The movies with frames in them: a movie's file is made as it starts and grows once the first
  // frames are written.
  auto movies = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(home_ / "captures"))
      n += entry.path().extension() == ".mov" && entry.file_size() > 0;
    return n;
  };
  act({{"action", "record_start"}});
  EXPECT_TRUE(qb::testing::poll_until([&] { return movies() == 2; }));
  act({{"action", "close"}});
  EXPECT_EQ(movies(), 2u);
}

TEST_F(BrowserActions, AFailedOpenLeavesTheSlotEmpty) {
  if (actions_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  act({{"action", "open"}, {"url", page("two.html")}});
  ASSERT_TRUE(fs::exists(home_ / "browser.json"));
  config_.browser = "firefox";
  EXPECT_EQ(act_error({{"action", "open"}, {"url", page("form.html")}}),
            "only chrome is managed automatically; for firefox set test.webdriver_url to a running driver");
  EXPECT_FALSE(slot_.browser.has_value());
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
  EXPECT_EQ(act({{"action", "status"}}), Json::parse(R"({"busy":false,"open":false})"));
}

}  // namespace
}  // namespace qb::core::webtest
