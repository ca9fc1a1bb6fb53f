// The WebDriver client against a scripted WebDriver server on loopback: what each reply becomes,
// what goes on the wire, new-session errors, refusals that send nothing, and bounded replies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/webtest/capabilities.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/tab_recorder.hpp"
#include "core/webtest/webdriver.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"

namespace qb::core::webtest {
namespace {

using qb::testing::error_of;
using qb::testing::FakeLlm;

// Routes are keyed by method and path, each holding an array of scripted replies. A test scripts
// only what it cares about: opening a session needs no route here and yields the id fake-1, which
// is why the scripted paths contain it.
FakeLlm fake_webdriver(const Json& routes = Json::object()) { return FakeLlm({{"routes", routes}}, "fake_webdriver"); }

// Attaches as usual, then swaps in a client with a short total time limit, so that a test of
// hanging replies needn't wait out the normal one. The new options start from defaults, so the
// size cap has to be set again for the endless and oversized bodies to meet the same limit.
WdSession session_with_limit(const FakeLlm& server, std::chrono::milliseconds limit) {
  WdSession s = attach_webdriver_session(server.url(), "fake-1");
  HttpClientOptions options;
  options.total_timeout = limit;
  options.max_body = kWebDriverReplyLimit;
  s.client = std::make_shared<const HttpClient>(options);
  return s;
}

// A WebDriver error is recognised by a string in value.error, whatever the HTTP status. Without
// one, a failing status is reported by its number and reason, and otherwise a body that isn't JSON
// or has no "value" counts as null. Only the first line of the error's message is kept:
// "Unable\r\nstack" becomes "Unable", with the carriage return gone too.
TEST(WebDriverReplies, FailureTable) {
  struct Case {
    const char* reply;
    std::string outcome;  // "value:<json>" or the error's message
    std::string code;     // the WdError code, when one is expected
  };
  const Case cases[] = {
      {R"({"json":{"value":{"error":"no such element","message":"Unable\r\nstack"}}})", "no such element: Unable",
       "no such element"},
      {R"({"status":404,"json":{"value":{"error":"invalid session id","message":"gone"}}})",
       "invalid session id: gone", "invalid session id"},
      {R"({"status":500,"json":{"value":{"error":5}}})", "WebDriver returned HTTP 500 Internal Server Error", ""},
      {R"({"json":{"value":{"error":"timeout"}}})", "timeout: ", "timeout"},
      {R"({"body":"plain text"})", "value:null", ""},
      {R"({"body":""})", "value:null", ""},
      {R"({"json":{"other":1}})", "value:null", ""},
      {R"({"status":599,"body":"x"})", "WebDriver returned HTTP 599 <unknown status code>", ""},
      {R"({"json":{"value":[1,"a"]}})", "value:[1,\"a\"]", ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, so no scripted reply or recorded request carries over from
    // the row before.
    FakeLlm server = fake_webdriver({{"GET /session/fake-1/title", Json::array({Json::parse(c.reply)})}});
    WdSession s = attach_webdriver_session(server.url(), "fake-1");
    std::string outcome, code;
    // The code is filled in only for a WebDriverError. Rows that expect an empty code therefore
    // also check that a bare HTTP failure, such as the one with "error":5, doesn't pass for a
    // WebDriver error.
    try {
      outcome = "value:" + webdriver_get(s, "/title").dump();
    } catch (const WebDriverError& e) {
      outcome = e.message();
      code = e.wd().code;
    } catch (const Error& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.reply;
    EXPECT_EQ(code, c.code) << c.reply;
  }
}

TEST(WebDriverReplies, WhatGoesOnTheWire) {
  FakeLlm server = fake_webdriver(Json::parse(R"({"POST /session/fake-1/element/e1/click":[{"json":{"value":null}}],
                                                  "GET /session/fake-1/url":[{"json":{"value":"http://a/"}}]})"));
  // The two extra slashes must be trimmed from the base URL, or the paths appended to it would
  // start with several slashes and miss the server's routes.
  WdSession s = new_webdriver_session({{"platformName", "IOS"}}, server.url() + "//");
  EXPECT_EQ(s.base_url, server.url());
  EXPECT_EQ(s.session_url, server.url() + "/session/fake-1");
  EXPECT_TRUE(s.ios);
  EXPECT_EQ(current_url(s), "http://a/");
  click_element(s, "e1");
  end_session(s);
  auto requests = server.requests();
  // An assertion that ends the test, since the lines below index into the list. The four requests
  // are the new session, the URL query, the click and the delete, in the order of the calls above.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["target"], "/session");
  EXPECT_EQ(requests[0]["body"], R"({"capabilities":{"alwaysMatch":{"platformName":"IOS"}}})");
  // Gives the first header of exactly this name, or a marker when there is none, so that a missing
  // header shows up as a plain string mismatch.
  auto content_type = [](const Json& request) {
    for (const Json& h : request["headers"])
      if (h[0] == "Content-Type") return h[1].get<std::string>();
    return std::string("<none>");
  };
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["body"], "");
  EXPECT_EQ(content_type(requests[1]), "<none>");
  // A POST without parameters still carries an empty JSON object and its content type, while GET
  // and DELETE carry neither body nor type.
  EXPECT_EQ(requests[2]["body"], "{}");
  EXPECT_EQ(content_type(requests[2]), "application/json");
  EXPECT_EQ(requests[3]["method"], "DELETE");
  EXPECT_EQ(requests[3]["target"], "/session/fake-1");
  EXPECT_EQ(requests[3]["body"], "");

  // The platform name is compared without regard to case but as a whole, so "iosx" doesn't match.
  // A number or a missing name means not iOS and must not throw.
  for (const char* name : {"iOS", "ios"}) EXPECT_TRUE(new_webdriver_session({{"platformName", name}}, server.url()).ios);
  for (const Json& caps : {Json{{"platformName", "Android"}}, Json{{"platformName", "iosx"}}, Json{{"platformName", 1}},
                           Json::object()})
    EXPECT_FALSE(new_webdriver_session(caps, server.url()).ios) << caps.dump();
}

TEST(WebDriverReplies, NewSessionErrors) {
  struct Case {
    const char* reply;
    std::string message;
  };
  // A missing id, an id that isn't a string and a body that isn't JSON all end in the same
  // message. An error the server reports itself takes precedence and keeps its own text.
  const Case cases[] = {
      {R"({"json":{"value":{"capabilities":{}}}})", "WebDriver returned no sessionId"},
      {R"({"json":{"value":{"sessionId":7}}})", "WebDriver returned no sessionId"},
      {R"({"body":"not json"})", "WebDriver returned no sessionId"},
      {R"({"status":500,"json":{"value":{"error":"session not created","message":"Chrome failed"}}})",
       "session not created: Chrome failed"},
  };
  for (const Case& c : cases) {
    FakeLlm server = fake_webdriver({{"POST /session", Json::array({Json::parse(c.reply)})}});
    EXPECT_EQ(error_of([&] { new_webdriver_session(Json::object(), server.url()); }), c.message);
  }
  std::string closed = qb::testing::closed_port_url();
  // Nothing listens on this port, so the connection itself fails. The URL goes in with a trailing
  // slash and the message shows it without, so the text is built from the trimmed URL.
  EXPECT_EQ(error_of([&] { new_webdriver_session(Json::object(), closed + "/"); }), "cannot reach WebDriver at " + closed);
}

TEST(WebDriverReplies, StalledGarbageAndEndlessRepliesEndInTime) {
  Json routes = Json::parse(R"({"GET /session/fake-1/title":[{"stall":true}],
                                 "GET /session/fake-1/url":[{"endless":true}]})");
  // One byte over the cap is the smallest body that must be refused. The route is added here
  // because the constant can't be written inside the JSON literal above.
  routes["GET /session/fake-1/screenshot"] = Json::array({{{"oversize", kWebDriverReplyLimit + 1}}});
  FakeLlm server = fake_webdriver(routes);
  WdSession s = session_with_limit(server, std::chrono::milliseconds(1500));
  auto started = std::chrono::steady_clock::now();
  // The stalled title fails as a request, whereas the endless and oversized bodies below fail as
  // replies that could not be read.
  EXPECT_EQ(error_of([&] { page_title(s); }), "WebDriver request failed");
  // An endless body ends at the size cap or at the time limit, whichever comes first on this machine.
  const std::string endless = qb::testing::error_chain_of([&] { current_url(s); });
  const std::string capped =
      fmt::format("WebDriver reply could not be read: the response body is larger than {} bytes", kWebDriverReplyLimit);
  const std::regex timed_out(
      "WebDriver reply could not be read: error reading the response body: Operation timed out after [0-9]+ "
      "milliseconds with [0-9]+ bytes received");
  EXPECT_TRUE(endless == capped || std::regex_match(endless, timed_out)) << endless;
  // Two calls of at most 1.5 seconds each take about 3 seconds, so 10 leaves room for a slow
  // machine and still catches a call that ignores its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // This session keeps its ordinary client instead of the 1.5 second one, so a slow transfer of
  // the large body isn't cut short by that limit before it reaches the size cap.
  std::string big = error_of([&] { take_screenshot(attach_webdriver_session(server.url(), "fake-1")); });
  EXPECT_EQ(big, "WebDriver reply could not be read");
}

// A link that records what it is asked and answers nothing.
class RecordingLink : public BrowserLink {
 public:
  // The null pointer turns into a JSON null, which the caller receives as an answer without
  // content.
  Json remote_test_call(std::string_view action, const Json&, std::chrono::milliseconds) override {
    calls.emplace_back(action);
    return nullptr;
  }
  // Goes into the same list as the calls, so a test can check that the detach came after them.
  void remote_detach() override { calls.emplace_back("detach"); }
  std::optional<std::string> closed_reason() const override { return std::nullopt; }
  std::vector<std::string> calls;
};

TEST(WebDriverReplies, RemoteRefusalsSendNothing) {
  // The test keeps its own shared pointer, so the recorded calls can still be read after the
  // session has ended.
  auto link = std::make_shared<RecordingLink>();
  WdSession s = extension_session(link);
  const std::string tail = " isn't supported on --target remote (the extension drives one desktop Chrome tab)";
  EXPECT_EQ(error_of([&] { touch_swipe(s, "viewport", 0, 0, 10, 10); }), "touch swipes and scrolls (swipe*, scroll*)" + tail);
  EXPECT_EQ(error_of([&] { window_handles(s); }), "switching windows" + tail);
  EXPECT_EQ(error_of([&] { current_window(s); }), "switching windows" + tail);
  EXPECT_EQ(error_of([&] { switch_window(s, "w"); }), "switching windows" + tail);
  EXPECT_EQ(error_of([&] { close_window(s); }), "closing windows" + tail);
  EXPECT_EQ(error_of([&] { new_tab(s); }), "opening tabs" + tail);
  // Checked before the screenshot below, which does use the link. An empty list here shows that
  // all six refusals were decided before anything was sent.
  EXPECT_TRUE(link->calls.empty());
  // The counterpart to the refusals: a supported call does reach the link, and the null it answers
  // with becomes this error.
  EXPECT_EQ(error_of([&] { take_screenshot(s); }), "the screenshot had no data");
  end_session(s);
  EXPECT_EQ(link->calls, (std::vector<std::string>{"screenshot", "detach"}));
}

TEST(WebDriverReplies, ElementReferencesAndSwipes) {
  EXPECT_EQ(element_id_from_page(element_json("x1")), "x1");
  EXPECT_EQ(error_of([] { element_id_from_json(nullptr); }), "WebDriver returned no element");
  EXPECT_TRUE(element_ids_from_json(Json::object()).empty());
  // The last entry is no element reference. It must fail the whole list instead of being skipped,
  // because a shortened list would hide the bad reply. The two functions differ in whom their
  // message blames.
  Json list = Json::array({element_json("a"), element_json("b"), 3});
  EXPECT_EQ(error_of([&] { element_ids_from_json(list); }), "WebDriver returned no element");
  EXPECT_EQ(error_of([&] { element_ids_from_page(list); }), "the page returned no element");
  Json swipe = swipe_actions("viewport", 5, 6, -13, 100);
  int64_t sum_x = 0, sum_y = 0;
  const Json& actions = swipe["actions"][0]["actions"];
  ASSERT_EQ(actions.size(), 11u);
  // Entries 2 to 9 are the eight relative moves. Their sum has to hit the distance exactly:
  // truncating each step by itself would give 8 * -1 = -8 instead of -13 across, and 8 * 12 = 96
  // instead of 100 down.
  for (size_t i = 2; i < 10; ++i) {
    sum_x += actions[i]["x"].get<int64_t>();
    sum_y += actions[i]["y"].get<int64_t>();
  }
  EXPECT_EQ(sum_x, -13);
  EXPECT_EQ(sum_y, 100);
  EXPECT_EQ(actions[2]["x"], -1);  // trunc(-13/8) - 0
}

TEST(ChromeCapabilities, DefaultsAndConfiguredValues) {
  TestConfig config;
  Json caps = chrome_capabilities(config, "chrome", false, false);
  Json args = caps["goog:chromeOptions"]["args"];
  Json expected = Json::array({"--window-size=1280,900", "--disable-search-engine-choice-screen", "--headless=new"});
  // Chrome refuses to start as root with its sandbox on, so the expected list depends on the user
  // running the tests.
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  EXPECT_EQ(args, expected);
  EXPECT_FALSE(caps["goog:chromeOptions"].contains("mobileEmulation"));
  EXPECT_EQ(caps["goog:loggingPrefs"], Json({{"browser", "ALL"}}));
  EXPECT_EQ(caps["unhandledPromptBehavior"], "dismiss and notify");
  Json mobile = chrome_capabilities(config, "", true, true);
  EXPECT_EQ(mobile["browserName"], "");
  EXPECT_EQ(mobile["goog:chromeOptions"]["args"][0], "--window-size=390,844");
  // Compared as text, so key order and number format count too: the ratio must print as 2.0. Width
  // and height match the window size above.
  EXPECT_EQ(mobile["goog:chromeOptions"]["mobileEmulation"].dump(),
            R"({"deviceMetrics":{"height":844,"mobile":true,"pixelRatio":2.0,"touch":true,"width":390},)"
            R"("userAgent":"Mozilla/5.0 (Linux; Android 15; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) )"
            R"(Chrome/132.0.0.0 Mobile Safari/537.36"})");
  // A configured value replaces the defaults entirely. Even an empty object gets nothing merged
  // into it, and a value that isn't an object passes through unchanged.
  config.capabilities = Json::object();
  EXPECT_EQ(chrome_capabilities(config, "chrome", false, true), Json::object());
  config.capabilities = "text";
  EXPECT_EQ(chrome_capabilities(config, "chrome", false, true), "text");
}

TEST(TabRecorder, StopBeforeAnyFrameFailsAndLeavesNoFile) {
  // "@@" is not valid base64, so captures are answered but none yields a frame.
  FakeLlm server = fake_webdriver(Json::parse(R"({"POST /session/fake-1/goog/cdp/execute":[{"json":{"value":{"data":"@@"}}}]})"));
  WdSession s = attach_webdriver_session(server.url(), "fake-1");
  qb::testing::TempDir dir;
  std::stop_source stop;
  // Stopped once a capture at once and two ticks' captures were asked for (however slowly a
  // loaded machine gets there), or after ten seconds, which the count below then shows.
  std::thread stopper([&] {
    // After ten seconds it stops anyway; the count below shows why.
    (void)qb::testing::poll_until([&] { return server.requests().size() >= 3; }, std::chrono::seconds(10));
    stop.request_stop();
  });
  EXPECT_EQ(error_of([&] { record_tab(dir / "m.mov", std::chrono::steady_clock::now(), s, stop.get_token()); }),
            "nothing was recorded");
  // A std::thread destroyed while still joinable ends the program, and the thread uses the server
  // and the stop source by reference, so it must finish before they go.
  stopper.join();
  EXPECT_FALSE(std::filesystem::exists(dir / "m.mov"));
  EXPECT_GE(server.requests().size(), 3u);  // a capture at once, then one a tick
}

TEST(TabRecorder, JpegSizes) {
  // SOI, an APP0 segment of 4 bytes, then SOF0 with height 600 and width 800.
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x02\x58\x03\x20\x03", 18);
  // The frame header stores height before width, 0x0258 = 600 and then 0x0320 = 800, while the
  // result puts width first. To get there the APP0 segment is skipped by its length of 4, which
  // includes the two length bytes: from offset 4 to the next marker at offset 8.
  EXPECT_EQ(jpeg_size(jpeg), std::make_optional(std::make_pair(uint16_t(800), uint16_t(600))));
  std::string huffman_first = jpeg;
  huffman_first[9] = '\xC4';  // a Huffman table is no frame header
  EXPECT_EQ(jpeg_size(huffman_first), std::nullopt);
  // Eleven bytes end in the middle of the frame header's length field, so the sizes must not be
  // read.
  EXPECT_EQ(jpeg_size(jpeg.substr(0, 11)), std::nullopt);
  std::string broken = jpeg;
  // Offset 8 is where the next marker should begin, and without 0xFF there the walk over the
  // segments has to stop.
  broken[8] = 0x00;
  EXPECT_EQ(jpeg_size(broken), std::nullopt);
}

TEST(PageLogs, FailedLoadEntries) {
  // The status is put before the URL, and the leading space and the reason phrase are dropped.
  EXPECT_EQ(failed_load_entry(" http://x/a.png - Failed to load resource: the server responded with a status of 404 "
                              "(Not Found)"),
            std::optional<std::string>("404 http://x/a.png"));
  EXPECT_EQ(failed_load_entry("http://x/ - Failed to load resource: net::ERR_FAILED"), std::nullopt);
  EXPECT_EQ(failed_load_entry("boom"), std::nullopt);
  // The marker text is there but no number follows it, so there is no status to report.
  EXPECT_EQ(failed_load_entry("u - Failed to load resource: status of "), std::nullopt);
}

}  // namespace
}  // namespace qb::core::webtest
