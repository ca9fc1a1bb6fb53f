// The browser-link road in a real page: a test link forwards the link's actions to chromedriver's
// DevTools endpoint, so page scripts, clicks, keys and file uploads run in chromium; a scripted
// link stands for an ended run and lost page contexts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "core/webtest/capabilities.hpp"
#include "core/webtest/cdp.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/page.hpp"
#include "testing/errors.hpp"
#include "testing/forwarding_link.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::ForwardingLink;

// Answers every call with the error it was given.
class FailingLink : public BrowserLink {
 public:
  explicit FailingLink(std::function<void()> raise) : raise_(std::move(raise)) {}
  Json remote_test_call(std::string_view, const Json&, std::chrono::milliseconds) override {
    // Counted before the raise because raise_ normally throws and leaves the function there; the
    // tests read the count to tell a single attempt from retries.
    ++calls;
    raise_();
    return nullptr;
  }
  void remote_detach() override {}
  // The link never reports itself closed, so a caller learns of an ended run only from the error a
  // call throws.
  std::optional<std::string> closed_reason() const override { return std::nullopt; }
  int calls = 0;

 private:
  std::function<void()> raise_;
};

// The script counts clicks, double clicks and mouse entries, and #out shows them in that order, so
// "3 1 2" means three clicks, one double click and two entries. The link's text holds extra spaces
// and a line break on purpose, for the link text lookups.
constexpr const char* kLinkTestPage = R"html(<title>Link page</title>
<button id="b" onclick="c++; show()" ondblclick="d++; show()" onmouseover="h++; show()">Go</button>
<p id="out">0 0 0</p>
<input id="name"> <input id="off" disabled> <input id="file" type="file" multiple>
<select id="s" onchange="window.changed = this.value"><option value="a">A</option><option value="b">B</option></select>
<a href="#x">  Sign
  in </a>
<script>let c = 0, d = 0, h = 0; function show() { out.textContent = c + ' ' + d + ' ' + h; }</script>)html";

// Two sessions lead to one browser: wd_ is the chromedriver session itself, and s_ is the session
// under test, whose calls go through link_ and on to wd_.
class LinkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but still runs TearDown, with wd_ never filled in.
    if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
    env_.set("QUILLBARROW_HOME", home_.path().string());
    qb::testing::write_file(home_ / "page.html", kLinkTestPage);
    qb::testing::write_file(home_ / "a.txt", "a");
    driver_ = start_chromedriver();
    Json caps = chrome_capabilities(TestConfig{}, "chrome", false, false);
    // Chromium refuses to start as root with its sandbox on, hence --no-sandbox.
    for (const char* flag : {"--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"})
      caps["goog:chromeOptions"]["args"].push_back(flag);
    caps["goog:chromeOptions"]["args"].push_back("--user-data-dir=" + (home_ / "profile").string());
    wd_ = new_webdriver_session(caps, driver_.url);
    link_ = std::make_shared<ForwardingLink>(wd_);
    s_ = extension_session(link_);
  }
  void TearDown() override {
    // The URL is empty when SetUp skipped or threw before a session was opened; there is then
    // nothing to end.
    if (!wd_.session_url.empty()) end_session(wd_);
  }
  std::string page() { return "file://" + (home_ / "page.html").string(); }

  // Members are destroyed in reverse order, so home_, declared first, outlives the driver whose
  // browser keeps its profile in that folder.
  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
  LocalDriver driver_;
  WdSession wd_;
  std::shared_ptr<ForwardingLink> link_;
  WdSession s_;
};

TEST_F(LinkRoad, PagesElementsAndInput) {
  navigate(s_, page());
  EXPECT_EQ(page_title(s_), "Link page");
  EXPECT_EQ(current_url(s_), page());
  // A PNG file starts with the byte 0x89 followed by these three letters, so the check begins at
  // index 1.
  EXPECT_EQ(take_screenshot(s_).substr(1, 3), "PNG");

  std::string b = find_element(s_, "css selector", "#b");
  EXPECT_EQ(b, "x1");
  EXPECT_EQ(find_element(s_, "css selector", "#b"), "x1");  // the same element keeps its handle
  EXPECT_EQ(element_text(s_, b), "Go");
  EXPECT_EQ(find_element(s_, "link text", "Sign in"), find_element(s_, "partial link text", "Sign"));
  EXPECT_EQ(find_elements(s_, "xpath", "//input").size(), 3u);
  EXPECT_EQ(find_elements(s_, "css selector", ".none").size(), 0u);
  auto code_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const WebDriverError& e) {
      return e.wd().code + " | " + e.wd().message;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(code_of([&] { find_element(s_, "css selector", "##"); }).substr(0, 38), "invalid selector | bad CSS selector \"#");
  EXPECT_EQ(code_of([&] { find_element(s_, "accessibility id", "x"); }),
            "invalid argument | the accessibility id locator is for phones (Appium); on --target remote use css=, "
            "xpath=, id=, name= or linkText=");
  EXPECT_EQ(code_of([&] { find_element(s_, "css selector", "#none"); }),
            "no such element | no element matches css selector \"#none\"");
  // JSON has no form for undefined, NaN or a window, which arrive as null; the BigInt 10n arrives
  // as the string "10", and an element as a reference object holding its handle.
  EXPECT_EQ(execute_script(s_, "return [undefined, NaN, 10n, window, arguments[0]];", Json::array({element_json(b)})),
            Json::parse(R"([null,null,"10",null,{"element-6066-11e4-a52e-4f735466cecf":"x1"}])"));
  EXPECT_EQ(code_of([&] { execute_script(s_, "throw 'plain';"); }), "javascript error | plain");

  std::string out = find_element(s_, "css selector", "#out");
  click_element(s_, b);
  // Clicking #out changes no click count but moves the pointer off the button, so the next move
  // onto it counts as a second mouse entry. The double click then adds two clicks to the first one
  // and one double click: 3 1 2.
  pointer_click(s_, out, false);
  pointer_click(s_, b, true);
  EXPECT_EQ(element_text(s_, out), "3 1 2");

  std::string name = find_element(s_, "css selector", "#name");
  // "abc" loses its c to Backspace, then d, a space and e follow: "abd e". The literals are split
  // because d and e are hex digits and would otherwise be read as part of the escape before them.
  cdp_type_text(s_, name, "abc\xEE\x80\x83" "d\xEE\x80\x8D" "e");  // Backspace, Space
  EXPECT_EQ(element_value(s_, name, false), "abd e");
  EXPECT_EQ(error_of([&] { cdp_type_text(s_, name, "x\xEE\x80\x88y"); }),
            "the WebDriver key U+E008 (modifiers and function keys) isn't supported on --target remote (the extension "
            "drives one desktop Chrome tab)");
  // The x ahead of the refused key was already typed: text before an unsupported key stays in the
  // field.
  EXPECT_EQ(element_value(s_, name, false), "abd ex");
  EXPECT_EQ(code_of([&] { cdp_type_text(s_, find_element(s_, "css selector", "#off"), "x"); }),
            "element not interactable | element input#off is disabled");
  EXPECT_FALSE(element_enabled(s_, find_element(s_, "css selector", "#off")));

  std::string file = find_element(s_, "css selector", "#file");
  // A file input takes one path per line; the spaces around the first path and the blank line are
  // dropped, leaving two files, which the input's multiple attribute allows.
  cdp_type_text(s_, file, "  " + (home_ / "a.txt").string() + " \n\n" + (home_ / "page.html").string() + "\n");
  EXPECT_EQ(execute_script(s_, "return Array.from(arguments[0].files).map(f => f.name);", Json::array({element_json(file)})),
            Json::array({"a.txt", "page.html"}));

  std::string option = find_element(s_, "css selector", "option[value=b]");
  click_element(s_, option);
  EXPECT_TRUE(element_selected(s_, option));
  EXPECT_EQ(execute_script(s_, "return window.changed;"), "b");

  // Loading the same address again builds a new document, so the handle x1 from the old one must
  // be refused instead of matching the new button.
  navigate(s_, page());
  EXPECT_EQ(code_of([&] { element_text(s_, b); }).substr(0, 50), "stale element reference | element x1 is not on thi");
  EXPECT_EQ(viewport_size(s_, true).first, viewport_size(s_, false).first);
}

TEST(LinkRoadScripted, EndedRunsAndLostContexts) {
  auto detached = std::make_shared<FailingLink>([] { throw Detached("the tab was closed"); });
  auto started = std::chrono::steady_clock::now();
  try {
    wait_page_loaded(*detached, std::chrono::seconds(60));
    // Reached only when nothing was thrown; without it a call that returned normally would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Detached& e) {
    EXPECT_EQ(e.reason(), "the tab was closed");
    EXPECT_EQ(std::string(e.what()), "Chrome ended the test run: the tab was closed. Quillbarrow doesn't reconnect on "
                                     "its own; run the test again to start a new run");
  }
  EXPECT_EQ(detached->calls, 1);
  // With 60 seconds allowed, ending within 2 after one call shows that a detached run stops the
  // wait at once instead of being polled again.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // The link raises a plain error; cdp_evaluate recognises the lost context, gives it the stale
  // element code and keeps the text unchanged.
  FailingLink lost([] { fail("Runtime.evaluate: Cannot find context with specified id"); });
  try {
    cdp_evaluate(lost, "return 1;");
    ADD_FAILURE() << "no error";
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.wd().code, "stale element reference");
    EXPECT_EQ(e.wd().message, "Runtime.evaluate: Cannot find context with specified id");
  }
  FailingLink slow([] { fail("the browser's computer did not answer in time"); });
  // An unanswered call counts as a page not loaded yet, so the time limit is reported and not the
  // link's error. Even a limit of 0 s allows one attempt.
  EXPECT_EQ(error_of([&] { wait_page_loaded(slow, std::chrono::seconds(0)); }),
            "the page didn't finish loading within 0 s");
  EXPECT_EQ(slow.calls, 1);
  EXPECT_EQ(error_of([&] { navigate(extension_session(std::make_shared<FailingLink>([] { fail("the browser's computer is not reachable"); })),
                                    "http://a/"); }),
            "opening http://a/");
}

TEST(LinkRoadScripted, SplitTypedText) {
  // Plain text forms a piece with key 0, and a special key a piece with empty text and its code
  // point: the bytes EE 80 87 are U+E007.
  EXPECT_EQ(split_typed_text("ab\xEE\x80\x87" "c"),
            (std::vector<TypedPiece>{{"ab", 0}, {"", 0xE007}, {"c", 0}}));
  // Two keys in a row stay two pieces, with no empty text piece between them.
  EXPECT_EQ(split_typed_text("\xEE\x80\x95\xEE\x80\x95"), (std::vector<TypedPiece>{{"", 0xE015}, {"", 0xE015}}));
  EXPECT_TRUE(split_typed_text("").empty());
}

}  // namespace
}  // namespace qb::core::webtest
