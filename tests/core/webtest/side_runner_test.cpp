// The side runner's pure rules (locators, addresses, keys, options, distances, script targets,
// variables) and its run loop against a scripted WebDriver server: steps and their indices,
// verify goes on and assert stops, screenshots, run events, and the phone commands' requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/webtest/runner/arms.hpp"
#include "core/webtest/runner/interpreter.hpp"
#include "core/webtest/runner/variables.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest::runner {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_chain_of;
using qb::testing::error_of;
using qb::testing::FakeLlm;

TEST(SideRunnerRules, Locators) {
  struct Case {
    const char* text;
    bool native;
    Locator want;
  };
  const Case cases[] = {
      {"css=a=b", false, {"css selector", "a=b"}},
      {"  xpath=//a  ", false, {"xpath", "//a"}},
      {"CSS=#a", false, {"css selector", "[id=\"CSS=#a\"]"}},
      {"CSS=#a", true, {"accessibility id", "CSS=#a"}},
      {"class=btn", false, {"css selector", "[id=\"class=btn\"]"}},
      {"class=btn", true, {"class name", "btn"}},
      {"id=x", false, {"css selector", "[id=\"x\"]"}},
      {"id=x", true, {"id", "x"}},
      {"name=q", false, {"css selector", "[name=\"q\"]"}},
      {"name=q", true, {"name", "q"}},
      {"#main", false, {"css selector", "#main"}},
      {"#main", true, {"accessibility id", "#main"}},
      {"(//div)[2]", true, {"xpath", "(//div)[2]"}},
      {"", false, {"css selector", "[id=\"\"]"}},
      {"", true, {"accessibility id", ""}},
      {"//a[.='Go']", false, {"xpath", "//a[.='Go']"}},
      {"linkText=Home", false, {"link text", "Home"}},
      {"accessibilityId=Wi-Fi", false, {"accessibility id", "Wi-Fi"}},
      {"classChain=**/X", true, {"-ios class chain", "**/X"}},
      {"a\"b\\c", false, {"css selector", "[id=\"a\\\"b\\\\c\"]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_locator(c.text, c.native), c.want) << c.text << " " << c.native;
}

TEST(SideRunnerRules, AddressesKeysAndOptions) {
  const std::pair<const char*, const char*> targets[] = {
      {"/login", "http://host:8080/login"},  {"login", "http://host:8080/app/login"},
      {"", "http://host:8080/app"},          {"ftp://x/y", "ftp://x/y"},
      {"about:blank", "about:blank"},        {"About:blank", "http://host:8080/app/About:blank"},
  };
  for (auto [target, want] : targets) EXPECT_EQ(resolve_url("http://host:8080/app/", target), want) << target;
  EXPECT_EQ(resolve_url("", "login"), "/login");

  EXPECT_EQ(expand_keys("abc${KEY_ENTER}"), "abc\xEE\x80\x87");
  EXPECT_EQ(expand_keys("${KEY_ESC}${KEY_ESCAPE}"), "\xEE\x80\x8C\xEE\x80\x8C");
  EXPECT_EQ(expand_keys("${key_enter}"), "${key_enter}");

  const std::pair<const char*, Locator> options[] = {
      {"index=0", {"css selector", "option:nth-of-type(1)"}},
      {"index=2", {"css selector", "option:nth-of-type(3)"}},
      {"index=x", {"css selector", "option:nth-of-type(1)"}},
      {"label=It's", {"xpath", ".//option[normalize-space(.)='It\\'s']"}},
      {"It's", {"xpath", ".//option[normalize-space(.)='It's']"}},
      {"id=a", {"xpath", ".//option[normalize-space(.)='id=a']"}},
      {"value=v 1", {"css selector", "option[value=\"v 1\"]"}},
  };
  for (const auto& [value, want] : options) EXPECT_EQ(option_locator(value), want) << value;
}

TEST(SideRunnerRules, DistancesAndWaitLimits) {
  EXPECT_EQ(parse_distance("", 800, 400), 400);
  EXPECT_EQ(parse_distance(" 50 % ", 800, 0), 400);
  EXPECT_EQ(parse_distance("12.5%", 800, 0), 100);
  EXPECT_EQ(parse_distance("1e1%", 800, 0), 80);
  EXPECT_EQ(parse_distance("-100", std::nullopt, 0), -100);
  EXPECT_EQ(parse_distance("1e300%", 800, 0), INT64_MAX);
  EXPECT_EQ(error_chain_of([] { parse_distance("12.5", 800, 0); }),
            "distance must be pixels or N%, got \"12.5\": invalid digit found in string");
  EXPECT_EQ(error_chain_of([] { parse_distance("%", 800, 0); }), "bad distance \"%\": invalid float literal");
  EXPECT_EQ(error_of([] { parse_distance("5%", std::nullopt, 0); }), "a % distance needs the screen size");

  EXPECT_EQ(wait_limit("2500"), std::chrono::milliseconds(2500));
  EXPECT_EQ(wait_limit("+7"), std::chrono::milliseconds(7));
  for (const char* v : {"", "-1", "x", "99999999999999999999999"}) EXPECT_EQ(wait_limit(v), std::chrono::seconds(15)) << v;
  EXPECT_EQ(collapse_whitespace("  a \t b\n\nc  "), "a b c");
}

TEST(SideRunnerRules, ScriptTargets) {
  ScriptTarget plain = parse_script_target("  return 1;");
  EXPECT_EQ(plain.script, "  return 1;");
  EXPECT_EQ(plain.args, Json::array());
  ScriptTarget bare = parse_script_target(" mobile: getDeviceTime ");
  EXPECT_EQ(bare.script, "mobile: getDeviceTime");
  ScriptTarget with = parse_script_target("mobile: startActivity {\"appPackage\": \"a\"}  ");
  EXPECT_EQ(with.script, "mobile: startActivity");
  EXPECT_EQ(with.args, Json::parse(R"([{"appPackage":"a"}])"));
  for (const char* bad : {"mobile: x {nope", "mobile: x {} {}"}) {
    EXPECT_TRUE(error_chain_of([&] { parse_script_target(bad); }).starts_with("the arguments of mobile: x must be a JSON object: "))
        << bad;
  }
}

TEST(SideRunnerRules, Variables) {
  Variables vars{{"greeting", "hello"}, {"n", 3}, {"obj", Json::parse(R"({"b":1,"a":"x"})")}, {"none", nullptr}};
  EXPECT_EQ(substitute_variables(vars, "${greeting}, ${greeting} ${missing} ${n} ${obj} ${none}"),
            "hello, hello ${missing} 3 {\"a\":\"x\",\"b\":1} null");
  EXPECT_EQ(variable_text(2.5), "2.5");
  // Each variable may double a text: the growth is bounded.
  Variables big{{"x", std::string(1 << 20, 'a')}};
  std::string many;
  for (int i = 0; i < 17; ++i) many += "${x}";
  EXPECT_EQ(error_of([&] { substitute_variables(big, many); }), "the text grows past 16 MiB when variables are put in");
  EXPECT_EQ(substitute_variables(big, "${x}").size(), size_t(1) << 20);
}

// A scripted WebDriver session for runs that need no real page.
class ScriptedRun : public ::testing::Test {
 protected:
  static Json routes(Json extra) {
    Json r = {
        {"POST /session/fake-1/url", Json::array({{{"json", {{"value", nullptr}}}}})},
        {"GET /session/fake-1/screenshot", Json::array({{{"json", {{"value", "iVBORw0KGgo="}}}}})},
        {"GET /session/fake-1/url", Json::array({{{"json", {{"value", "http://page/"}}}}})},
        {"GET /session/fake-1/title", Json::array({{{"json", {{"value", "Page"}}}}})},
        {"POST /session/fake-1/execute/sync", Json::array({{{"json", {{"value", Json::array()}}}}})},
        {"POST /session/fake-1/se/log", Json::array({{{"json", {{"value", Json::array()}}}}})},
        {"POST /session/fake-1/element",
         Json::array({{{"json", {{"value", {{"element-6066-11e4-a52e-4f735466cecf", "e1"}}}}}}})},
        {"POST /session/fake-1/element/e1/click", Json::array({{{"json", {{"value", nullptr}}}}})},
    };
    for (auto& [k, v] : extra.items()) r[k] = v;
    return {{"routes", r}};
  }
  static SideCommand cmd(std::string name, std::string target = "", std::string value = "") {
    SideCommand c;
    c.command = std::move(name);
    c.target = std::move(target);
    c.value = std::move(value);
    return c;
  }
  static std::vector<std::string> sent(const FakeLlm& server) {
    std::vector<std::string> out;
    for (const Json& r : server.requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }
  RunnerContext context(const FakeLlm& server, bool native = false) {
    RunnerContext c = new_runner_context(attach_webdriver_session(server.url(), "fake-1"), "http://page//",
                                         std::chrono::nanoseconds(0), dir_ / "shots");
    c.native = native;
    return c;
  }
  qb::testing::TempDir dir_;
};

TEST_F(ScriptedRun, StepsEventsAndScreenshots) {
  FakeLlm server(routes(Json::object()), "fake_webdriver");
  std::vector<Json> events;
  auto listener = std::make_shared<const std::function<void(const Json&)>>([&](const Json& e) { events.push_back(e); });
  RunnerContext c = with_events(context(server), listener, "run123");
  EXPECT_EQ(c.base_url, "http://page");
  SideTest test;
  test.name = "flow";
  test.commands = {cmd("// note"), cmd(" "),         cmd("open", "/x"),         cmd("click", "#a"),
                   cmd("verifyTitle", "X"), cmd("verifyTitle", "Y"), cmd("assertTitle", "Z"), cmd("echo", "never")};
  RunOutcome outcome = run_side_test(std::move(c), test);

  std::vector<uint64_t> indices;
  for (const StepResult& s : outcome.steps) indices.push_back(s.index);
  EXPECT_EQ(indices, (std::vector<uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.steps[2].error, "title is \"Page\", expected \"X\"");
  EXPECT_EQ(outcome.log, std::vector<std::string>{});
  EXPECT_EQ(outcome.screenshots, (std::vector<std::string>{(dir_ / "shots" / "step-4-failed.png").string(),
                                                           (dir_ / "shots" / "final.png").string()}));
  EXPECT_EQ(qb::testing::read_file(dir_ / "shots" / "final.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(outcome.final_url, "http://page/");
  EXPECT_EQ(outcome.title, "Page");

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), Json::parse(R"({"type":"run_start","name":"flow","base_url":"http://page","run_id":"run123",
      "steps":[{"index":2,"command":"open","target":"/x","value":""},{"index":3,"command":"click","target":"#a","value":""},
      {"index":4,"command":"verifyTitle","target":"X","value":""},{"index":5,"command":"verifyTitle","target":"Y","value":""},
      {"index":6,"command":"assertTitle","target":"Z","value":""},{"index":7,"command":"echo","target":"never","value":""}]})"));
  EXPECT_EQ(events.back(), Json::parse(R"({"type":"run_end","passed":false,"final_url":"http://page/","title":"Page","run_id":"run123"})"));
  std::vector<std::string> kinds;
  for (const Json& e : events) {
    EXPECT_EQ(e["run_id"], "run123");
    kinds.push_back(e["type"].get<std::string>() + (e.contains("status") ? ":" + e["status"].get<std::string>() : ""));
  }
  std::vector<std::string> want = {"run_start"};
  for (const char* status : {"ok", "ok", "fail", "fail", "fail"}) {
    want.insert(want.end(), {"step:running", std::string("step:") + status, "frame"});
  }
  want.push_back("run_end");
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(events[3]["png"], "iVBORw0KGgo=");
  // The page was opened relative to the base and its error hook installed.
  EXPECT_EQ(server.requests()[0]["body"], R"({"url":"http://page/x"})");
}

TEST_F(ScriptedRun, BlankTestPassesAndABadFolderStopsBeforeAnything) {
  FakeLlm server(routes(Json::object()), "fake_webdriver");
  SideTest blank;
  blank.commands = {cmd("// only a note"), cmd("")};
  RunOutcome outcome = run_side_test(context(server), blank);
  EXPECT_TRUE(outcome.passed);
  EXPECT_TRUE(outcome.steps.empty());

  qb::testing::write_file(dir_ / "file", "x");
  RunnerContext c = new_runner_context(attach_webdriver_session(server.url(), "fake-1"), "", std::chrono::seconds(0),
                                       dir_ / "file" / "shots");
  int events = 0;
  c = with_events(std::move(c), std::make_shared<const std::function<void(const Json&)>>([&](const Json&) { ++events; }),
                  "r");
  size_t before = server.requests().size();
  EXPECT_NE(error_of([&] { run_side_test(std::move(c), blank); }), qb::testing::kNoError);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ScriptedRun, NativeAppRules) {
  FakeLlm server(routes({{"POST /session/fake-1/execute/sync",
                          Json::array({{{"status", 500}, {"json", {{"value", {{"error", "unknown error"}, {"message", "no"}}}}}},
                                       {{"json", {{"value", nullptr}}}}})},
                         {"POST /session/fake-1/actions", Json::array({{{"json", {{"value", nullptr}}}}})},
                         {"DELETE /session/fake-1/actions", Json::array({{{"json", {{"value", nullptr}}}}})},
                         {"GET /session/fake-1/window/rect",
                          Json::array({{{"json", {{"value", {{"width", 400}, {"height", 800}}}}}}})}}),
                 "fake_webdriver");
  RunnerContext c = context(server, true);
  auto failure = [&](SideCommand command) {
    try {
      run_command(c, command);
    } catch (const Error& e) {
      return e.chain_text();
    }
    return std::string(qb::testing::kNoError);
  };
  EXPECT_EQ(failure(cmd("submit", "#a")), "submit needs a web page and doesn't work in a native app");
  EXPECT_EQ(failure(cmd("executeScript", "return 1;")),
            "executeScript needs a web page; in a native app only Appium's `mobile: ...` commands run");
  EXPECT_EQ(failure(cmd("executeScript", "Mobile: x")),
            "executeScript needs a web page; in a native app only Appium's `mobile: ...` commands run");
  EXPECT_TRUE(failure(cmd("Tap", "x")).starts_with("unsupported command \"Tap\" (supported: open, click, clickAt, "));
  EXPECT_EQ(failure(cmd("open", "  ")), qb::testing::kNoError);
  EXPECT_TRUE(sent(server).empty());  // refusals and a blank open send nothing

  // hideKeyboard: the first try fails, the one with the dismiss keys decides.
  EXPECT_EQ(failure(cmd("hideKeyboard")), qb::testing::kNoError);
  // A screen swipe: from the middle, then the pointer actions are released.
  EXPECT_EQ(failure(cmd("swipeUp")), qb::testing::kNoError);
  std::vector<Json> requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(Json::parse(requests[0]["body"].get<std::string>()),
            Json::parse(R"({"script":"mobile: hideKeyboard","args":[{}]})"));
  EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>()),
            Json::parse(R"({"script":"mobile: hideKeyboard","args":[{"keys":["Done","Search","Return","return","Go","Next"]}]})"));
  EXPECT_EQ(sent(server)[2], "GET /session/fake-1/window/rect");
  Json actions = Json::parse(requests[3]["body"].get<std::string>())["actions"][0]["actions"];
  EXPECT_EQ(actions[0], Json::parse(R"({"type":"pointerMove","duration":0,"origin":"viewport","x":200,"y":600})"));
  int64_t travel = 0;
  for (int i = 2; i < 10; ++i) travel += actions[i]["y"].get<int64_t>();
  EXPECT_EQ(travel, -400);
  EXPECT_EQ(sent(server)[4], "DELETE /session/fake-1/actions");
}

TEST_F(ScriptedRun, IosWebSwipeAsksForTheDragFirstAndMobileArgumentsTravelAsJson) {
  FakeLlm server(routes({{"POST /session/fake-1/execute/sync",
                          Json::array({{{"json", {{"value", Json::array({390, 844})}}}}})}}),
                 "fake_webdriver");
  RunnerContext c = context(server);
  c.session.ios = true;
  run_command(c, cmd("swipeLeft", "", "50%"));
  run_command(c, cmd("executeScript", " mobile: startActivity {\"appPackage\":\"a\"} ", "r"));
  std::vector<Json> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>()),
            Json::parse(R"({"script":"mobile: dragFromToForDuration","args":[{"duration":0.3,"fromX":292,"fromY":422,"toX":97,"toY":422}]})"));
  EXPECT_EQ(Json::parse(requests[2]["body"].get<std::string>()),
            Json::parse(R"({"script":"mobile: startActivity","args":[{"appPackage":"a"}]})"));
  EXPECT_EQ(c.variables["r"], Json::array({390, 844}));
}

TEST_F(ScriptedRun, HugePauseAndWaitValuesDoNotWrap) {
  FakeLlm server(routes(Json::object()), "fake_webdriver");
  RunnerContext c = context(server);
  c.implicit_wait = std::chrono::nanoseconds::max();
  // A deadline past the clock's end is held there: the element is found at once.
  run_command(c, cmd("click", "#a"));
  EXPECT_LT(deadline_after(std::chrono::nanoseconds::max()) - std::chrono::steady_clock::now(),
            std::chrono::steady_clock::duration::max());
  EXPECT_GT(deadline_after(saturating_ms(UINT64_MAX)), std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace qb::core::webtest::runner
