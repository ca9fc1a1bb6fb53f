// Driving the microbrowser from the Microbrowser page in headless chromium, served by
// `qb serve --static`, with the app's message handler replaced by the recording double: the exact
// browser actions that presses, wheel turns and keys on the picture send, and the tabs, screenshot
// and recording controls with what the app answers shown as text.
#include <gtest/gtest.h>

#include "desktop/ui_fixtures.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// WebDriver's key codes.
constexpr const char* kRelease = "\uE000";
constexpr const char* kBackspace = "\uE003";
constexpr const char* kTab = "\uE004";
constexpr const char* kEnter = "\uE007";
constexpr const char* kShift = "\uE008";
constexpr const char* kControl = "\uE009";
constexpr const char* kAlt = "\uE00A";
constexpr const char* kEscape = "\uE00C";
constexpr const char* kArrowLeft = "\uE012";
constexpr const char* kF2 = "\uE032";

class MicroActionsUi : public ui_testing::ChromiumUi {
 protected:
  void SetUp() override {
    ChromiumUi::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    url = serve(dir / "data");
  }

  // The Microbrowser page with the double answering `browse` to every browser action.
  UiDriver& page(const Json& browse) {
    ChromiumUi::browser("1100,900");
    swap_bridge({{"microbrowser_replay", {{"events", Json::array()}}}, {"microbrowser_browse", browse}});
    ui->go(url + "/#microbrowser");
    EXPECT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'"));
    return *ui;
  }

  // The requests the page sent with `microbrowser_browse`, in order.
  Json actions() { return ui->run("return window.__calls.filter(c => c.cmd === 'microbrowser_browse').map(c => c.args.args);"); }
  bool wait_for_actions(size_t count) {
    return ui->wait_until("window.__calls.filter(c => c.cmd === 'microbrowser_browse').length >= " + std::to_string(count));
  }

  // A JPEG of `width` × `height` made by the browser's own encoder, as base64.
  std::string jpeg(int width, int height) {
    return ui->run("const c = document.createElement('canvas'); c.width = arguments[0]; c.height = arguments[1];"
                   "const g = c.getContext('2d'); g.fillStyle = '#2050c0'; g.fillRect(0, 0, c.width, c.height);"
                   "return c.toDataURL('image/jpeg', 0.8).split(',')[1];",
                   Json::array({width, height}))
        .get<std::string>();
  }

  // One pointer gesture of the mouse at window points.
  void pointer(const Json& steps) {
    core::webtest::webdriver_post(ui->session(), "/actions",
                                  {{"actions", {{{"type", "pointer"}, {"id", "mouse"},
                                                 {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}}}});
  }
  static Json move(int x, int y) { return {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}}; }
  static Json press() { return {{"type", "pointerDown"}, {"button", 0}}; }
  static Json lift() { return {{"type", "pointerUp"}, {"button", 0}}; }
  void click_at(int x, int y) { pointer({move(x, y), press(), lift()}); }
  void wheel_at(int x, int y, int dx, int dy) {
    core::webtest::webdriver_post(
        ui->session(), "/actions",
        {{"actions", {{{"type", "wheel"}, {"id", "wheel"},
                       {"actions", {{{"type", "scroll"}, {"origin", "viewport"}, {"x", x}, {"y", y},
                                     {"deltaX", dx}, {"deltaY", dy}, {"duration", 0}}}}}}}});
  }

  // Puts the picture's content box at window (101, 201), `width` × `height` pixels.
  void place_picture(int width, int height) {
    ui->run("Object.assign(document.querySelector('#mb-frame').style, {position: 'fixed', left: '100px', top: '200px',"
            "margin: '0', width: arguments[0] + 'px', height: arguments[1] + 'px', maxHeight: 'none'});",
            Json::array({width, height}));
  }

  std::string url;
};

// The page state the app answers after an action.
Json open_page(const std::string& frame, const Json& tabs = Json::array(), const Json& recording = nullptr) {
  return {{"open", true}, {"url", "http://127.0.0.1:9/"}, {"title", "Loop"}, {"frame", "data:image/jpeg;base64," + frame},
          {"tabs", tabs}, {"steps", Json::array()}, {"editable", false}, {"recording", recording},
          {"viewport", {1280, 640}}};
}

Json mouse(const std::string& kind, double x, double y) { return {{"action", "mouse"}, {"kind", kind}, {"x", x}, {"y", y}}; }
Json key(const std::string& name) { return {{"action", "key"}, {"key", name}}; }
Json typed(const std::string& text) { return {{"action", "type"}, {"text", text}}; }

TEST_F(MicroActionsUi, PressesWheelTurnsAndKeysOnThePictureBecomeBrowserActions) {
  UiDriver& b = page({{"open", false}});
  const std::string picture = jpeg(2000, 1000);

  // A test run's picture with no page open drives nothing.
  app_event("microbrowser", {{"type", "frame"}, {"url", "http://127.0.0.1:9/"}, {"png", picture}});
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-frame').complete && !document.querySelector('#mb-frame').hidden"));
  place_picture(400, 200);
  click_at(301, 301);
  EXPECT_EQ(b.run("return [document.querySelector('#mb-tools').hidden, document.querySelector('#mb-tabs').hidden];"),
            Json({true, true}));

  b.run("window.__replies.microbrowser_browse = arguments[0];", Json::array({open_page(picture)}));
  b.type("#mb-address", "http://127.0.0.1:9/");
  b.click("#mb-browse button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-title').textContent === 'Loop'"));
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-frame').complete"));
  EXPECT_EQ(b.run("return document.querySelector('#mb-frame').naturalWidth;"), 2000);

  // The 2000 × 1000 picture shown at 400 × 200: a click at (300, 50) of it is (0.75, 0.25).
  click_at(101 + 300, 201 + 50);
  ASSERT_TRUE(wait_for_actions(4));
  ui_testing::screenshot_page(b, "web-microbrowser-drive.png");

  // Shown in a 400 × 400 box the picture keeps its proportions, 100 pixels of bar above and below:
  // a press on a bar is nothing; a press at (100, 250) of the box is (0.25, 0.75), and a drag
  // released off the picture ends at its edge.
  place_picture(400, 400);
  click_at(101 + 200, 201 + 50);
  pointer({move(101 + 100, 201 + 250), press(), move(101 + 600, 201 + 250), lift()});
  ASSERT_TRUE(wait_for_actions(6));
  // A wheel turn at the middle of the picture.
  wheel_at(101 + 200, 201 + 200, 0, 120);
  ASSERT_TRUE(wait_for_actions(7));

  // Keys: the first is sent at once and its answer held back; what comes meanwhile waits, typed
  // text merged, named keys one each, keys left to the app dropped.
  b.run("const h = window.webkit.messageHandlers.qb; const post = h.postMessage;"
        "window.__gate = new Promise((open) => { window.__open = open; });"
        "h.postMessage = function (m) { const reply = post.call(this, m); return window.__gate.then(() => reply); };");
  b.type("#mb-frame", std::string("Hello") + kEnter + " x" + kF2 + kTab + kBackspace + kControl + "a" + kRelease + kArrowLeft +
                          kAlt + "y" + kRelease + kEscape);
  EXPECT_EQ(actions().size(), 8u);
  b.run("window.__open();");
  ASSERT_TRUE(wait_for_actions(16));
  EXPECT_EQ(b.run("return document.activeElement.id;"), "mb-frame");
  // Shift+Tab leaves the picture for the app.
  b.type("#mb-frame", std::string(kShift) + kTab + kRelease);
  EXPECT_NE(b.run("return document.activeElement.id;"), "mb-frame");

  EXPECT_EQ(actions(), Json({{{"action", "state"}}, {{"action", "open"}, {"url", "http://127.0.0.1:9/"}},
                             mouse("down", 0.75, 0.25), mouse("up", 0.75, 0.25),
                             mouse("down", 0.25, 0.75), mouse("up", 1, 0.75),
                             {{"action", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", 120}},
                             typed("H"), typed("ello"), key("Enter"), typed(" x"), key("Tab"), key("Backspace"),
                             key("SelectAll"), key("ArrowLeft"), key("Escape")}))
      << actions().dump();
}

TEST_F(MicroActionsUi, TabsScreenshotAndRecordingShowWhatTheAppAnswers) {
  const std::string hostile = ui_testing::kHostileMarkup;
  UiDriver& b = page({{"open", false}});
  const std::string picture = jpeg(64, 32);
  const Json first = {{"id", "t1"}, {"title", hostile}, {"url", "http://127.0.0.1:9/a"}, {"active", true}};
  const Json second = {{"id", "t2"}, {"title", ""}, {"url", "http://127.0.0.1:9/<b>b</b>"}, {"active", false}};
  Json first_back = first, second_on = second;
  first_back["active"] = false;
  second_on["active"] = true;
  Json recorded = open_page(picture, Json::array({second_on}));
  recorded["captured"] = {{"kind", "video"}, {"path", "/home/u/.quillbarrow/captures/Recording <b>1</b>.mov"}};
  Json shot = open_page(picture, Json::array({second_on}));
  shot["captured"] = {{"kind", "screenshot"}, {"path", "/home/u/.quillbarrow/captures/Screenshot 1.png"}};
  b.run("window.__replies.microbrowser_browse = {sequence: arguments[0]};",
        Json::array({Json::array({open_page(picture, {first, second}),
                                  {{"error", hostile}},
                                  open_page(picture, {first_back, second_on}),
                                  open_page(picture, Json::array({second_on})),
                                  open_page(picture, Json::array({second_on}), 0.25),
                                  recorded, shot,
                                  {{"open", false}}})}));
  b.type("#mb-address", "http://127.0.0.1:9/a");
  b.click("#mb-browse button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('#mb-tabs .tab').length === 2"));

  // Each tab by its title, or its address when it has none; the current one marked.
  const std::string tabs = "return [...document.querySelectorAll('#mb-tabs .tab')].map(t => [t.dataset.active, "
                           "t.querySelector('.tab-show').textContent, t.querySelector('.tab-show').title]);";
  EXPECT_EQ(b.run(tabs), Json({{"1", hostile, "http://127.0.0.1:9/a"},
                               {"0", "http://127.0.0.1:9/<b>b</b>", "http://127.0.0.1:9/<b>b</b>"}}));
  EXPECT_EQ(b.text("#mb-record"), "Record");
  ui_testing::screenshot_page(b, "web-microbrowser-tabs.png");

  // A refusal is shown whole; then the second tab is shown, and the first closed.
  b.click("#mb-tabs .tab[data-active='0'] .tab-show");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page .message .error')"));
  EXPECT_EQ(b.text("#page .message .error"), hostile);
  b.click("#mb-tabs .tab[data-active='0'] .tab-show");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-tabs .tab').dataset.active === '0'"));
  EXPECT_EQ(b.run("return document.querySelector('#page .message').textContent;"), "");
  b.click("#mb-tabs .tab .tab-close");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('#mb-tabs .tab').length === 1"));
  EXPECT_EQ(b.run(tabs), Json::array({{"1", "http://127.0.0.1:9/<b>b</b>", "http://127.0.0.1:9/<b>b</b>"}}));

  // Recording: started, then stopped with the movie's file shown as text.
  b.click("#mb-record");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-record').textContent === 'Stop recording'"));
  b.click("#mb-record");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-record').textContent === 'Record'"));
  EXPECT_EQ(b.text("#mb-captured"), "Movie saved: /home/u/.quillbarrow/captures/Recording <b>1</b>.mov");
  b.click("#mb-screenshot");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-captured').textContent.startsWith('Screenshot')"));
  EXPECT_EQ(b.text("#mb-captured"), "Screenshot saved: /home/u/.quillbarrow/captures/Screenshot 1.png");
  EXPECT_EQ(b.run("return [document.querySelectorAll('#page b, #page img:not(#mb-frame)').length, "
                  "window.__pwned === undefined];"),
            Json({0, true}));

  // Closing the last tab closes the browser: no page, no tabs, no tools.
  b.click("#mb-tabs .tab .tab-close");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-title').textContent === 'No page is open.'"));
  EXPECT_EQ(b.run("return [document.querySelectorAll('#mb-tabs .tab').length, document.querySelector('#mb-tabs').hidden, "
                  "document.querySelector('#mb-tools').hidden];"),
            Json({0, true, true}));

  EXPECT_EQ(actions(), Json({{{"action", "state"}},
                             {{"action", "open"}, {"url", "http://127.0.0.1:9/a"}},
                             {{"action", "tab_switch"}, {"id", "t2"}},
                             {{"action", "tab_switch"}, {"id", "t2"}},
                             {{"action", "tab_close"}, {"id", "t1"}},
                             {{"action", "record_start"}},
                             {{"action", "record_stop"}},
                             {{"action", "screenshot"}},
                             {{"action", "tab_close"}, {"id", "t2"}}}));
}

}  // namespace
}  // namespace qb::desktop
