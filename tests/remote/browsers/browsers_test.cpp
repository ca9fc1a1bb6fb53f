// Remote browsers: the registry's selection and listing, and calls relayed to a browser extension
// stand-in that attaches over the session protocol from loopback endpoints: results, failures,
// time limits, results from the wrong device and disconnections.
#include "core/webtest/capabilities.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/webdriver.hpp"
#include "platform/async/blocking.hpp"
#include "platform/text/base64.hpp"
#include "remote/browsers/calls.hpp"
#include "remote/server/session_fixture.hpp"
#include "testing/errors.hpp"
#include "testing/loopback_pages.hpp"

namespace qb::remote::server {
namespace {

namespace asio = boost::asio;

using browsers::BrowserRegistry;
using testing::Phone;
using testing::SessionServerTest;
using namespace std::chrono_literals;

// Tests the registry alone, then the whole path of a call: call_browser picks a browser, the
// device that attached it gets a `browser_call` event with a call number, and its
// `remote_browser_result` with that number completes the waiting call. RemoteBrowserTest shares
// one registry between the session server, where devices attach, and the tests, which start calls
// on it directly and wait for the answer in a slot. The last two tests cover the microbrowser hub,
// which records events for a replay and passes them on to a connected phone.
Json browser_info() { return Json{{"agent", ""}, {"features", Json::array()}}; }
// Answers of call_browser (made outside coroutines: g++ 12 cannot take nested braced JSON there).
Json ok_answer(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json error_answer(std::string error) { return Json{{"error", std::move(error)}, {"ok", false}}; }
Json attached_answer(const std::string& id) { return Json{{"id", id}}; }
// The listing of a browser that attached with a blank name and unusable features: it is called
// "Browser" and has no features.
Json only_browser_list(const std::string& id) {
  Json view{{"agent", ""}, {"features", Json::array()}, {"id", id}, {"name", "Browser"}};
  return ok_answer(Json{{"browsers", Json::array({view})}});
}
// `ok` is any JSON value, not a bool, so a test can send one of the wrong type.
Json result_of(const Json& call, Json ok, std::optional<Json> value = std::nullopt) {
  Json r{{"call", call}, {"ok", std::move(ok)}};
  if (value) r["value"] = *value;
  return r;
}
Json wrapped(Json event) { return Json{{"event", std::move(event)}, {"type", "microbrowser"}}; }

// Selection tries the id, then the name without regard to ASCII case, and takes the only browser
// when none is named. Each step must give exactly one browser or an error that says why.
TEST(BrowserRegistry, SelectsByIdThenNameIgnoringAsciiCaseThenTheOnlyOne) {
  BrowserRegistry r;
  EXPECT_EQ(r.attach_browser("A", "  Lab  ", browser_info()).number, 0u);
  r.attach_browser("B", "Office", browser_info());
  r.attach_browser("C", "lab", browser_info());
  // The literal is split because the "be" after it are hex digits and would be read as part of the
  // escape.
  r.attach_browser("D", "\xc3\xbc" "ber", browser_info());
  struct Case {
    std::optional<std::string> wanted;
    std::string answer;
  };
  // "LAB" fits both A, whose name was trimmed to "Lab", and C, so it is an error; "C" is an id and
  // wins at once. The letters BER match "ber", but the capital first letter before them isn't
  // ASCII and isn't folded, so one spelling finds D and the other nothing. A blank wish counts as
  // none, and with four browsers attached none isn't enough.
  const Case cases[] = {
      {"B", "B"},
      {" Office ", "B"},
      {"OFFICE", "B"},
      {"LAB", "several browsers are called `LAB`; use its id"},
      {"C", "C"},
      {"Attic", "no connected browser is called `Attic`"},
      {"\xc3\x9c" "BER", "no connected browser is called `\xc3\x9c" "BER`"},
      {"\xc3\xbc" "BER", "D"},
      {std::nullopt, "4 browsers are connected; say which with `browser` (see `list`)"},
      {"   ", "4 browsers are connected; say which with `browser` (see `list`)"},
  };
  // browsers() gives the registry's own data, so the lock is held for the whole loop.
  std::lock_guard lock(r.lock());
  for (const auto& c : cases) {
    std::string got;
    try {
      // An id and an error message land in the same string, so one table can cover both outcomes.
      got = browsers::select_browser(r.browsers(), c.wanted);
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.answer) << c.wanted.value_or("(none)");
  }
}

TEST(BrowserRegistry, NamesAreTrimmedCutAndListedInByteOrder) {
  BrowserRegistry r;
  EXPECT_EQ(r.list_browsers(), Json::array());
  std::string long_name;
  // Each of the 100 letters takes two bytes. The name is cut to 80 characters, which is the 160
  // bytes expected below; a cut by bytes at 80 would keep only 40 letters.
  for (int i = 0; i < 100; ++i) long_name += "\xc3\xa9";
  r.attach_browser("1", "beta", browser_info());
  r.attach_browser("2", "Alpha", browser_info());
  r.attach_browser("3", "alpha", browser_info());
  r.attach_browser("4", long_name, browser_info());
  Json list = r.list_browsers();
  std::vector<std::string> names;
  for (const auto& b : list) names.push_back(b["name"]);
  // Byte order puts capitals before small letters and anything outside ASCII last.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", long_name.substr(0, 160)}));
  EXPECT_EQ(list[0], (Json{{"agent", ""}, {"features", Json::array()}, {"id", "2"}, {"name", "Alpha"}}));
}

TEST(BrowserRegistry, AnEmptyRegistrySaysHowToConnectOne) {
  EXPECT_EQ(qb::testing::error_of([] { browsers::select_browser({}, std::nullopt); }),
            "no browser is connected. Install the Quillbarrow extension in the browser, and pair it with the code "
            "from Quillbarrow → Settings → Phone");
}

// Each attachment has a number, and a detach counts only when its number is the current one.
// Otherwise the late end of an old connection would remove the browser that has just come back.
TEST(BrowserRegistry, ALaterAttachOutlivesTheDetachOfAnEarlierOne) {
  BrowserRegistry r;
  auto first = r.attach_browser("A", "one", browser_info());
  auto second = r.attach_browser("A", "two", browser_info());
  // Replacing an attachment closes the old one's calls, so nothing goes on waiting for a
  // connection that was replaced.
  EXPECT_TRUE(first.calls->closed());
  r.detach_browser("A", first.number);
  EXPECT_EQ(r.list_browsers().size(), 1u);
  EXPECT_EQ(r.list_browsers()[0]["name"], "two");
  r.detach_browser("A", second.number);
  EXPECT_EQ(r.list_browsers(), Json::array());
}

TEST(BrowserCalls, TheTimeLimitIsAWholeNumberOfSecondsBetweenOneAndSixHundred) {
  // A whole number is moved into the range, so 0 becomes 1 and 5000 becomes 600. Anything else
  // gives the default 60: a fraction, a negative number, a string, and also 30.0, which is a float
  // in JSON even though its value is whole.
  const std::pair<Json, int> cases[] = {
      {Json(0), 1}, {Json(5000), 600}, {Json(2.5), 60}, {Json(30.0), 60}, {Json(-3), 60}, {Json("30"), 60}, {Json(7), 7},
  };
  for (const auto& [given, seconds] : cases)
    EXPECT_EQ(browsers::call_limit(Json{{"timeout_secs", given}}).count(), seconds) << given.dump();
  EXPECT_EQ(browsers::call_limit(Json::object()).count(), 60);
}

class RemoteBrowserTest : public SessionServerTest {
 protected:
  void start_with_registry() {
    // The registry is set while the server is being set up, so it is in place before a device can
    // attach.
    start([&](SessionServer& s) { s.browsers = registry; });
  }

  // Starts a call; its answer lands in the returned slot.
  std::shared_ptr<std::optional<Json>> call(Json request) {
    // The slot is shared with the completion handler, which may run after the caller has moved on.
    // The exception is not looked at: a call that throws leaves a null answer, which the
    // comparison in the test then reports.
    auto slot = std::make_shared<std::optional<Json>>();
    asio::co_spawn(io, browsers::call_browser(*registry, request),
                   [slot](std::exception_ptr, Json answer) { *slot = std::move(answer); });
    return slot;
  }

  // Waits as long as a call's own default limit (60 s): a first navigation of a real browser
  // under a loaded test run has taken over 10 s.
  asio::awaitable<Json> answer_of(const std::shared_ptr<std::optional<Json>>& slot) {
    for (int i = 0; i < 6000 && !*slot; ++i) co_await sleep(10ms);
    // An answer that never came turns into a string that no test expects, so the test fails
    // instead of hanging.
    co_return slot->value_or(Json("no answer"));
  }

  std::shared_ptr<BrowserRegistry> registry = std::make_shared<BrowserRegistry>();
};

TEST_F(RemoteBrowserTest, CallsReachTheAttachedBrowserAndItsResultsComeBack) {
  start_with_registry();
  // Neither value is usable: the blank name becomes "Browser" and the features, which aren't an
  // array, become an empty one.
  const Json attach = {{"name", "  "}, {"features", "x"}};
  // Listing needs no browser, so the unknown name in `browser` does no harm.
  const Json list = {{"action", "list"}, {"browser", "nope"}};
  const Json navigate = {{"action", "navigate"}, {"args", {{"url", "http://127.0.0.1/"}}}};
  // Finds the browser by the name it was given for want of its own, in small letters; the null
  // `args` must reach it as null.
  const Json info = {{"action", "info"}, {"browser", "browser"}, {"args", nullptr}};
  const Json title = {{"title", "T"}};
  // A call number has to be a whole number that isn't negative. A wrong type is reported just like
  // a missing one.
  const std::vector<Json> bad_results = {{{"call", -1}}, {{"call", 7.5}}, {{"call", "7"}}, Json::object()};
  run([&]() -> asio::awaitable<void> {
    auto ext = co_await phone();
    Json r = co_await ext->call("remote_browser_attach", attach);
    EXPECT_EQ(r["value"], attached_answer(ext->id()));
    EXPECT_EQ(co_await answer_of(call(list)), only_browser_list(ext->id()));

    // Both calls are open at once, so their answers can only be told apart by the call number.
    auto first = call(navigate);
    auto second = call(info);
    Json m1 = co_await ext->event();
    Json m2 = co_await ext->event();
    EXPECT_EQ(m1["type"], "browser_call");
    EXPECT_EQ(m1["action"], "navigate");
    EXPECT_EQ(m1["args"], navigate["args"]);
    EXPECT_EQ(m2["args"], nullptr);
    // Answered in the opposite order, each reaches its own caller.
    const Json result2 = result_of(m2["call"], true, title);
    // The string "true" isn't the boolean true, so this counts as a failure, and without an error
    // text the caller gets the general message.
    const Json result1 = result_of(m1["call"], "true");
    EXPECT_EQ((co_await ext->call("remote_browser_result", result2))["value"], Json::object());
    EXPECT_EQ((co_await ext->call("remote_browser_result", result1))["value"], Json::object());
    EXPECT_EQ(co_await answer_of(second), ok_answer(title));
    EXPECT_EQ(co_await answer_of(first), error_answer("the browser couldn't do that"));
    // A result for a call that is no longer pending.
    EXPECT_EQ((co_await ext->call("remote_browser_result", result1))["error"], "no such action waiting");
    for (const Json& bad : bad_results)
      EXPECT_EQ((co_await ext->call("remote_browser_result", bad))["error"], "missing `call`");
    // The bad results didn't cost the device its connection: it can still make calls.
    EXPECT_EQ((co_await ext->call("remote_browser_ping"))["value"], Json::object());
    co_await ext->close();
  });
}

TEST_F(RemoteBrowserTest, TimeLimitsResultsFromOtherDevicesAndDisconnections) {
  start_with_registry();
  const Json attach = {{"name", "Lab"}, {"agent", "ext/1"}};
  const Json slow = {{"action", "screenshot"}, {"timeout_secs", 1}};
  const Json a = {{"action", "a"}};
  const Json b = {{"action", "b"}};
  run([&]() -> asio::awaitable<void> {
    auto ext = co_await phone();
    // This device is connected too but has attached no browser.
    auto other = co_await phone();
    co_await ext->call("remote_browser_attach", attach);

    auto timed = call(slow);
    Json m = co_await ext->event();
    const Json from_other = result_of(m["call"], true);
    // The call number is right and the device is wrong. The result is refused and the call goes on
    // waiting, as the time limit below shows.
    EXPECT_EQ((co_await other->call("remote_browser_result", from_other))["error"], "no such action waiting");
    // The message names the browser by its id, not by "Lab", since names can repeat.
    EXPECT_EQ(co_await answer_of(timed),
              error_answer(fmt::format("the browser ({}) didn't finish `screenshot` in 1s", ext->id())));
    // Even the right device comes too late once the limit has passed, because the call was removed
    // with its answer.
    EXPECT_EQ((co_await ext->call("remote_browser_result", from_other))["error"], "no such action waiting");

    auto first = call(a);
    auto second = call(b);
    // Both events are taken first, so both calls are already with the browser when it disconnects.
    co_await ext->event();
    co_await ext->event();
    co_await ext->close();
    const Json gone = error_answer("the browser disconnected");
    EXPECT_EQ(co_await answer_of(first), gone);
    EXPECT_EQ(co_await answer_of(second), gone);
    // By the time the callers have their answers, the browser is gone from the registry as well.
    EXPECT_EQ(registry->list_browsers(), Json::array());
    co_await other->close();
  });
}

TEST_F(RemoteBrowserTest, AttachingAgainReplacesTheFirstAttachment) {
  start_with_registry();
  const Json one = {{"name", "one"}};
  const Json two = {{"name", "two"}};
  const Json act = {{"action", "go"}};
  run([&]() -> asio::awaitable<void> {
    auto ext = co_await phone();
    co_await ext->call("remote_browser_attach", one);
    // The same device attaches twice over one connection. The id is the same, so the second entry
    // takes the place of the first.
    co_await ext->call("remote_browser_attach", two);
    Json list = registry->list_browsers();
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "two");
    auto pending = call(act);
    Json m = co_await ext->event();  // one frame, from the second attachment's forwarder
    EXPECT_EQ(m["action"], "go");
    const Json done = result_of(m["call"], true, Json(1));
    EXPECT_EQ((co_await ext->call("remote_browser_result", done))["ok"], true);
    // The first attachment must not forward the call as well; a second frame would make the
    // browser carry out the action twice.
    EXPECT_TRUE(ext->events.empty());
    EXPECT_EQ(co_await answer_of(pending), ok_answer(1));
    co_await ext->close();
  });
}

// The browser extension's part: carries out navigate, screenshot and info on headless chromium.
Json extension_action(const core::webtest::WdSession& s, const std::string& action, const Json& args) {
  if (action == "navigate") {
    core::webtest::navigate(s, args.at("url").get<std::string>());
    return Json::object();
  }
  if (action == "screenshot") return Json{{"png", base64_encode(core::webtest::take_screenshot(s))}};
  if (action == "info") return Json{{"title", core::webtest::page_title(s)}, {"url", core::webtest::current_url(s)}};
  // Thrown, so the loop in the test sends it back as a failed result.
  throw Error("unknown action " + action);
}

TEST_F(RemoteBrowserTest, TheExtensionStandInDrivesChromiumForCalls) {
  qb::testing::write_file(temp / "pages" / "lab.html", "<title>Lab page</title><p>hello</p>");
  qb::testing::LoopbackPages pages(temp / "pages");
  ASSERT_TRUE(pages.serving());
  const std::string lab = pages.url("/lab.html");
  // Declared before the session that uses it, so the driver goes away after it.
  core::webtest::LocalDriver driver = core::webtest::start_chromedriver();
  Json caps = core::webtest::chrome_capabilities(core::TestConfig{}, "chrome", false, false);
  // The profile lies in the test's own temporary folder, so runs don't share browser state.
  qb::testing::add_test_browser_flags(caps, temp / "profile");
  core::webtest::WdSession chromium = core::webtest::new_webdriver_session(caps, driver.url);
  start_with_registry();
  const Json attach = {{"name", "Lab"}, {"agent", "stand-in"}, {"features", {"navigate", "screenshot", "info"}}};
  // The browser attaches as "Lab"; the small letters here rely on names matching without regard to
  // case.
  const Json navigate = {{"action", "navigate"}, {"browser", "lab"}, {"args", {{"url", lab}}}};
  const Json info = {{"action", "info"}, {"browser", "Lab"}};
  const Json shot = {{"action", "screenshot"}};
  const Json bad = {{"action", "fly"}};
  run([&]() -> asio::awaitable<void> {
    auto ext = co_await phone();
    co_await ext->call("remote_browser_attach", attach);
    // The stand-in: every call is carried out and answered.
    bool stop = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!stop) {
            Json call = co_await ext->event();
            Json result{{"call", call["call"]}};
            // Only wraps the action; it runs on the pool below.
            auto act = [&] { return extension_action(chromium, call["action"], call["args"]); };
            try {
              // The WebDriver calls block. On the io context they would hold up the connection,
              // the timers and the very calls that wait for this result.
              result["value"] = co_await async::run_blocking(pool.get_executor(), act);
              result["ok"] = true;
            } catch (const std::exception& e) {
              // A failed action is an answer like any other and doesn't end the loop, so the
              // caller hears why at once instead of waiting for its limit.
              result["ok"] = false;
              result["error"] = e.what();
            }
            co_await ext->call("remote_browser_result", result);
          }
        },
        asio::detached);
    EXPECT_EQ(co_await answer_of(call(navigate)), ok_answer(Json::object()));
    Json answer = co_await answer_of(call(info));
    EXPECT_EQ(answer["value"]["title"], "Lab page") << answer.dump();
    EXPECT_EQ(answer["value"]["url"], lab);
    answer = co_await answer_of(call(shot));
    // The first eight bytes must be the PNG signature, so the image came through the relay intact.
    // Text that isn't valid base64 becomes an empty string and fails the comparison.
    EXPECT_EQ(base64_decode(answer["value"]["png"].get<std::string>()).value_or("").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(co_await answer_of(call(bad)), error_answer("unknown action fly"));
    stop = true;
    co_await ext->close();
  });
  // Ended while the driver is still running, since the request to end the session goes through it.
  core::webtest::end_session(chromium);
}

TEST_F(SessionServerTest, MicrobrowserEventsAreWrappedAndReplayed) {
  auto hub = new_microbrowser_hub();
  // The hub is given and the other part left empty: events and replay work, while `browse` is
  // refused as off.
  start([&](SessionServer& s) { s.microbrowser = Microbrowser{hub, {}}; });
  const Json run_start = {{"type", "run_start"}, {"run_id", "a"}};
  // The replay gives the events as they were recorded, in order and without the wrapping of the
  // live ones.
  const Json replay = {{"events", {run_start, 5}}};
  run([&]() -> asio::awaitable<void> {
    auto p = co_await serving_phone();
    // Recorded once the phone is connected, so the events are pushed to it live. The bare 5 shows
    // that an event need not be an object.
    record_microbrowser_event(*hub, run_start);
    record_microbrowser_event(*hub, Json(5));
    EXPECT_EQ(co_await p->event(), wrapped(run_start));
    EXPECT_EQ(co_await p->event(), wrapped(5));
    Json r = co_await p->call("microbrowser_replay");
    EXPECT_EQ(r["value"], replay);
    EXPECT_EQ((co_await p->call("browse"))["error"], "the microbrowser is off on this desktop");
    co_await p->close();
  });
}

// A new frame removes the earlier frame of the same run and goes to the end, so a replay needs one
// frame per run however many were sent.
TEST(MicrobrowserHub, KeepsTheLatestFrameOfEachRunAndClearsAfterASave) {
  auto frame = [](Json run, int n) {
    Json f{{"type", "frame"}, {"n", n}};
    // A null run leaves the key out altogether, so these are frames without a run.
    if (!run.is_null()) f["run_id"] = run;
    return f;
  };
  const Json start_a = {{"type", "run_start"}, {"run_id", "a"}};
  const Json start_b = {{"type", "run_start"}, {"run_id", "b"}};
  const Json saved = {{"type", "saved"}};
  struct Case {
    const char* what;
    std::vector<Json> sent;
    std::vector<Json> kept;
  };
  // In "null run" frames 1, 2 and 4 have no run and count as one: 2 removes 1, then 4 removes 2
  // and is added after x's 3, not in the old place. The runs 1 and 1.0 stay apart although JSON
  // values compare them as equal. A save drops everything before it and isn't kept itself, whereas
  // a new run_start drops nothing. Events of an unknown shape are kept as they are.
  const Case cases[] = {
      {"first run_start", {start_a}, {start_a}},
      {"latest frame", {start_a, frame("a", 1), frame("a", 2)}, {start_a, frame("a", 2)}},
      {"two runs", {frame("a", 1), frame("b", 1), frame("a", 2), frame("b", 2)}, {frame("a", 2), frame("b", 2)}},
      {"null run", {frame(nullptr, 1), frame(Json(), 2), frame("x", 3), frame(nullptr, 4)}, {frame("x", 3), frame(nullptr, 4)}},
      {"integer and float runs differ", {frame(1, 1), frame(1.0, 2)}, {frame(1, 1), frame(1.0, 2)}},
      {"saved clears", {start_a, frame("a", 1), saved, start_b}, {start_b}},
      {"unsaved runs pile up", {start_a, frame("a", 1), start_b}, {start_a, frame("a", 1), start_b}},
      {"anything else", {Json(3), Json{{"type", 1}}}, {Json(3), Json{{"type", 1}}}},
  };
  for (const auto& c : cases) {
    // A new hub for each case, so nothing kept by one shows up in the next.
    MicrobrowserHub hub;
    for (const auto& e : c.sent) hub.record(e);
    EXPECT_EQ(hub.snapshot(), c.kept) << c.what;
  }
}

}  // namespace
}  // namespace qb::remote::server
