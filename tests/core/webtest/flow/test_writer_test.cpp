// Writing a test with a model and checking a run's screenshots, against the model servers' fakes
// on loopback (the Ollama chat and Claude Messages protocols), a real task store and a real page
// in headless chromium: the prompts, the order of backends and what each attempt records, the
// rules that reject a plan, and the notes of a visual check that cannot be made.
#include <gtest/gtest.h>

#include <array>

#include "core/store_file.hpp"
#include "core/webtest/capabilities.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/flow/generated_tests.hpp"
#include "core/webtest/flow/test_writer.hpp"
#include "core/webtest/page.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/errors.hpp"
#include "testing/forwarding_link.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest::flow {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::FakeLlm;

Json writer_claude_message(const Json& answer) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-test"},
          {"content", {{{"type", "text"}, {"text", answer.dump()}}}},
          {"stop_reason", "end_turn"},
          {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
}
Json writer_ollama_message(const Json& answer) {
  return {{"model", "ignored"}, {"message", {{"role", "assistant"}, {"content", answer.dump()}}}, {"done", true}};
}
Json writer_plan(const std::string& first, const std::string& check = "assertText") {
  return {{"name", "  Greeting shows  "},
          {"commands",
           {{{"command", first}, {"target", "/page.html"}, {"value", ""}},
            {{"command", check}, {"target", "  id=hello "}, {"value", " Hello there"}}}}};
}

// The rule a written test keeps where nothing narrows it further.
OriginRule rule_of(const WebTestOptions& options) { return OriginRule(options.url.value_or(""), options.cross_origin); }

struct WriterCall {
  std::string purpose, backend, model;
  bool ok;
  std::optional<std::string> error;
};

class TestWriter : public ::testing::Test {
 protected:
  TestWriter()
      : store_(store::Store::open(home_ / "quillbarrow.db")), file_(qb::testing::open_store_file(home_ / "quillbarrow.db")) {
    env_.set("QUILLBARROW_HOME", home_.path().string());
  }
  // A model server answering the two routes from these replies.
  void serve_models(const Json& local_replies, const Json& claude_replies) {
    models_ = std::make_unique<FakeLlm>(Json{{"routes", {{"/api/chat", local_replies}, {"/v1/messages", claude_replies}}}});
  }
  llm::Llm llm(bool local, bool claude) {
    llm::Llm l;
    l.mode = LlmMode::hybrid;
    if (local) l.local = llm::OllamaClient::create(models_->url(), "qwen-test");
    if (claude) {
      llm::ClaudeClient c = llm::ClaudeClient::create("sk-test", "claude-test", "claude-haiku-test");
      c.endpoint = models_->url();
      l.claude = c;
    }
    return l;
  }
  std::vector<WriterCall> calls() {
    return sqlite::query_rows(file_, "SELECT purpose, backend, model, ok, error FROM llm_calls ORDER BY id", {},
                              [](const sqlite::Stmt& q) {
                                return WriterCall{q.text(0), q.text(1), q.text(2), q.int64(3) != 0, q.opt_text(4)};
                              });
  }
  std::vector<Json> model_requests(const std::string& path) {
    std::vector<Json> out;
    for (const Json& r : models_->requests())
      if (r["target"] == path) out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }

  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
  store::Store store_;
  sqlite::Db file_;
  std::unique_ptr<FakeLlm> models_;
};

TEST_F(TestWriter, PreconditionsComeBeforeTheBrowser) {
  serve_models(Json::array(), Json::array());
  const WdSession nowhere = attach_webdriver_session(qb::testing::closed_port_url(), "none");
  WebTestOptions options;
  options.verify = "it greets";
  EXPECT_EQ(error_of([&] { write_test(store_, llm(true, true), options, nowhere, rule_of(options)); }),
            "a URL is required unless --side is given");
  options.url = "http://shop.test/cart";
  options.verify = " \n ";
  EXPECT_EQ(error_of([&] { write_test(store_, llm(true, true), options, nowhere, rule_of(options)); }),
            "say what to verify, e.g. qb test http://shop.test/cart \"the cart total shows $19.99\"");
  EXPECT_TRUE(models_->requests().empty());
}

TEST_F(TestWriter, WritesFromThePageOutlineAndEscalates) {
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  FakeLlm pages(Json{{"routes",
                      {{"/page.html",
                        Json::array({{{"headers", {{"content-type", "text/html"}}},
                                      {"body",
                                       "<title>Greeting</title><h1 id=hello>Hello   there</h1>"
                                       "<input name=q placeholder=Search data-testid=search aria-label=Find>"
                                       "<a href=/more>More</a><div>plain</div>"}}})}}}});
  // Local answers a plan that breaks a rule; Claude's is used.
  serve_models(Json::array({qb::testing::reply(200, writer_ollama_message(writer_plan("click")))}),
               Json::array({qb::testing::reply(200, writer_claude_message(writer_plan("open")))}));
  TestConfig config;
  LocalDriver driver = local_driver_for(config);
  WdSession session = new_webdriver_session(chrome_capabilities(config, driver.browser, false, false), driver.url);
  WebTestOptions options;
  options.url = pages.url() + "/page.html";
  options.verify = "the greeting shows";
  WrittenTest written;
  try {
    written = write_test(store_, llm(true, true), options, session, rule_of(options));
  } catch (...) {
    end_session(session);
    throw;
  }
  end_session(session);

  ASSERT_EQ(written.project.tests.size(), 1u);
  EXPECT_EQ(written.project.name, "Greeting shows");
  EXPECT_EQ(written.project.url, *options.url);
  EXPECT_EQ(written.project.tests[0].name, "Greeting shows");
  const auto& commands = written.project.tests[0].commands;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].target, "id=hello");       // blanks around a locator go
  EXPECT_EQ(commands[1].value, " Hello there");   // a value keeps its blanks
  EXPECT_FALSE(commands[0].id.empty());
  EXPECT_EQ(written.writer.written_by, llm::Backend::claude);
  ASSERT_EQ(written.writer.escalations.size(), 1u);
  EXPECT_EQ(written.writer.escalations[0].first, llm::Backend::local);
  EXPECT_NE(written.writer.escalations[0].second.find("test must start with open, not click"), std::string::npos)
      << written.writer.escalations[0].second;
  EXPECT_TRUE(written.writer.patterns_used.empty());

  std::vector<WriterCall> logged = calls();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].purpose, "test_plan");
  EXPECT_EQ(logged[0].backend, "local");
  EXPECT_FALSE(logged[0].ok);
  EXPECT_EQ(logged[1].backend, "claude");
  EXPECT_EQ(logged[1].model, "claude-test");
  EXPECT_TRUE(logged[1].ok);

  // The same request went to both: the fixed system text, the page outline, the schema.
  std::vector<Json> sent = model_requests("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["system"], kTestWriterSystemPrompt);
  EXPECT_EQ(std::string(kTestWriterSystemPrompt).size(), 886u);
  EXPECT_EQ(sent[0]["max_tokens"], 4000);
  EXPECT_EQ(sent[0]["output_config"]["format"]["schema"], test_plan_schema());
  const std::string user = sent[0]["messages"][0]["content"].get<std::string>();
  const std::string head = "URL: " + *options.url + "\nWhat to verify: the greeting shows\n\nPage outline:\n";
  ASSERT_TRUE(user.starts_with(head)) << user;
  ASSERT_TRUE(user.ends_with("\n"));
  Json outline = Json::parse(user.substr(head.size()));
  EXPECT_EQ(outline["title"], "Greeting");
  EXPECT_EQ(outline["url"], *options.url);
  EXPECT_EQ(outline["elements"],
            Json::parse(R"([{"id":"hello","tag":"h1","text":"Hello there"},
              {"aria":"Find","name":"q","placeholder":"Search","tag":"input","testid":"search"},
              {"href":"/more","tag":"a","text":"More"}])"));
  EXPECT_EQ(model_requests("/api/chat").size(), 1u);
}

TEST_F(TestWriter, PlanRulesAndTheAllFailedMessage) {
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  struct Case {
    Json plan;
    std::string why;
  };
  const Case cases[] = {
      {writer_plan("Open"), "test must start with open, not Open"},
      {{{"name", "n"}, {"commands", Json::array()}}, "test has no commands"},
      {writer_plan("open", "waitForElementVisible"), "test checks nothing (no assert/verify command)"},
      {{{"name", "n"}, {"commands", {{{"command", "open"}, {"target", "/"}, {"value", ""}}, {{"command", "click"}, {"target", "  "}, {"value", ""}}}}},
       "click needs a target"},
      {{{"name", "n"}}, "output did not match schema: missing field `commands`"},
  };
  TestConfig config;
  LocalDriver driver = local_driver_for(config);
  WdSession session = new_webdriver_session(chrome_capabilities(config, driver.browser, false, false), driver.url);
  // The plans open the page's own address, as a written test must.
  FakeLlm pages(Json{{"routes", {{"/page.html", Json::array({{{"headers", {{"content-type", "text/html"}}},
                                                              {"body", "<title>x</title>"}}})}}}});
  WebTestOptions options;
  options.url = pages.url() + "/page.html";
  options.verify = "x";
  for (const Case& c : cases) {
    serve_models(Json::array(), Json::array({qb::testing::reply(200, writer_claude_message(c.plan))}));
    const std::string error =
        qb::testing::error_chain_of([&] { write_test(store_, llm(false, true), options, session, rule_of(options)); });
    EXPECT_EQ(error, "all LLM backends failed for test_plan:\n  claude: " + c.why + "\n  local: no model configured")
        << c.plan.dump();
  }
  // A plan whose only checks are verify commands, or waitForText, passes.
  for (const char* check : {"verifyText", "waitForText"}) {
    serve_models(Json::array(), Json::array({qb::testing::reply(200, writer_claude_message(writer_plan("open", check)))}));
    EXPECT_EQ(write_test(store_, llm(false, true), options, session, rule_of(options)).project.tests[0].commands.size(), 2u) << check;
  }
  end_session(session);
}

TEST(TestPlanPrompt, LearnedPatternsSection) {
  learn::PatternHit hit;
  hit.pattern.id = "p1";
  hit.pattern.trigger = "testing checkout";
  hit.pattern.guidance = "wait for #total";
  EXPECT_EQ(test_plan_prompt("http://a/", "total", nullptr, {hit, hit}),
            "URL: http://a/\nWhat to verify: total\n\nPage outline:\nnull\n\nLearned patterns:\n"
            "- When testing checkout: wait for #total\n- When testing checkout: wait for #total\n");
}

TEST_F(TestWriter, VisualCheck) {
  const fs::path failed = home_ / "step-2-failed.png", final_shot = home_ / "final.png";
  qb::testing::write_file(failed, "\x89PNG-failed");
  qb::testing::write_file(final_shot, "\x89PNG-final");
  RunRecord record;
  record.url = "http://shop.test/";
  record.verify = "the total shows";
  record.outcome.passed = true;

  serve_models(Json::array(), Json::array({qb::testing::reply(
                                  200, writer_claude_message({{"verdict", "fail"}, {"issues", {"total is cut off"}}}))}));
  VisualOutcome none = visual_check(store_, llm(true, false), record);
  EXPECT_EQ(none.note, "no Claude API key");
  none = visual_check(store_, llm(true, true), record);
  EXPECT_EQ(none.note, "no screenshots");
  EXPECT_TRUE(models_->requests().empty());

  record.outcome.screenshots = {final_shot.string()};
  VisualOutcome one = visual_check(store_, llm(true, true), record);
  ASSERT_TRUE(one.verdict) << one.note.value_or("");
  EXPECT_EQ(one.verdict->verdict, "fail");
  EXPECT_EQ(one.verdict->issues, std::vector<std::string>{"total is cut off"});
  std::vector<Json> sent = model_requests("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["system"], kVisualCheckSystemPrompt);
  EXPECT_EQ(std::string(kVisualCheckSystemPrompt).size(), 354u);
  EXPECT_EQ(sent[0]["max_tokens"], 2000);
  const Json& content = sent[0]["messages"][0]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[1]["text"],
            "What should be true: the total shows\nURL: http://shop.test/\nAutomated steps all passed.\n"
            "The screenshots are the final state.");

  // A failed run: the final state first, then the first failure.
  record.outcome.passed = false;
  record.outcome.screenshots = {failed.string(), final_shot.string()};
  visual_check(store_, llm(true, true), record);
  sent = model_requests("/v1/messages");
  ASSERT_EQ(sent.size(), 2u);
  const Json& two = sent[1]["messages"][0]["content"];
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0]["source"]["data"], "iVBORy1maW5hbA==");  // "\x89PNG-final"
  EXPECT_EQ(two[2]["text"],
            "What should be true: the total shows\nURL: http://shop.test/\nAutomated steps failed.\n"
            "The screenshots are the final state and the state at the first failure.");

  // A screenshot gone before the check: no model call; every backend failing: the first line with
  // the first backend's cause.
  fs::remove(failed);
  VisualOutcome gone = visual_check(store_, llm(true, true), record);
  EXPECT_EQ(gone.note, "failed: reading " + failed.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(model_requests("/v1/messages").size(), 2u);
  record.outcome.screenshots = {final_shot.string()};
  serve_models(Json::array(), Json::array({qb::testing::reply(200, writer_claude_message({{"verdict", 3}}))}));
  VisualOutcome bad = visual_check(store_, llm(true, true), record);
  EXPECT_EQ(bad.note,
            "failed: all LLM backends failed for visual_check: claude: output did not match schema: invalid type: "
            "integer `3`, expected a string");
  EXPECT_FALSE(bad.verdict);
  EXPECT_EQ(calls().back().purpose, "visual_check");
}

}  // namespace
}  // namespace qb::core::webtest::flow

namespace qb::core::webtest::flow {
namespace {

// The whole request in this process: the plan from the local model, the run in headless
// chromium, the verdict from Claude deciding a run whose steps passed.
TEST_F(TestWriter, TheVerdictDecidesAPassingRun) {
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  FakeLlm pages(Json{{"routes",
                      {{"/page.html", Json::array({{{"headers", {{"content-type", "text/html"}}},
                                                   {"body", "<title>Greeting</title><h1 id=hello>Hello there</h1>"}}})}}}});
  const std::string url = pages.url() + "/page.html";
  Json plan = {{"name", "Greeting shows"},
               {"commands",
                {{{"command", "open"}, {"target", url}, {"value", ""}},
                 {{"command", "assertText"}, {"target", "id=hello"}, {"value", "Hello there"}}}}};
  Config config;
  config.test.timeout_secs = 2;
  WebTestOptions options;
  options.url = url;
  options.verify = "the greeting shows";
  options.folder = home_.path();  // no repository: saved in the data folder's tests
  options.reflect_now = false;
  struct Case {
    const char* verdict;
    const char* status;
  };
  for (const Case& c : {Case{"fail", "fail"}, Case{"unsure", "pass"}}) {
    serve_models(Json::array({qb::testing::reply(200, writer_ollama_message(plan))}),
                 Json::array({qb::testing::reply(
                     200, writer_claude_message({{"verdict", c.verdict}, {"issues", {"the greeting is cut off"}}}))}));
    std::vector<WebTestResult> results = run_test_command(store_, llm(true, true), config, options, model_test_parts());
    ASSERT_EQ(results.size(), 1u);
    const TestRun& run = results[0].run;
    EXPECT_TRUE(run.outcome.passed);
    EXPECT_EQ(run.status, c.status) << c.verdict;
    ASSERT_TRUE(run.visual);
    EXPECT_EQ(run.visual->verdict, c.verdict);
    EXPECT_EQ(get_test_run(store_, run.id).status, c.status);
    EXPECT_EQ(results[0].writer.written_by, llm::Backend::local);
    // The final screenshot went to the model.
    std::vector<Json> judged = model_requests("/v1/messages");
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0]["messages"][0]["content"].size(), 2u);
  }
  // Only the passing run's test was saved.
  EXPECT_TRUE(fs::exists(home_ / "tests" / "greeting-shows.side"));
  EXPECT_FALSE(fs::exists(home_ / "tests" / "greeting-shows-2.side"));
}

}  // namespace
}  // namespace qb::core::webtest::flow

namespace qb::core::webtest::flow {
namespace {

Json plan_of(std::vector<std::array<std::string, 3>> commands) {
  Json list = Json::array();
  for (const auto& [command, target, value] : commands)
    list.push_back({{"command", command}, {"target", target}, {"value", value}});
  return {{"name", "Stays"}, {"commands", list}};
}

Json html_reply(const std::string& body) {
  return Json::array({{{"headers", {{"content-type", "text/html"}}}, {"body", body}}});
}

// A test the model writes never leaves the page under test, whatever the page or the model
// makes of it: the page under test on one loopback origin, a listener on another that must hear
// nothing, and a third origin the page itself links and redirects to.
class WrittenTestOrigin : public TestWriter {
 protected:
  void SetUp() override {
    if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
    elsewhere_ = std::make_unique<FakeLlm>(Json{{"routes",
                                                 {{"/away.html", html_reply("<title>Away</title><p>away</p>")},
                                                  {"/landed.html", html_reply("<title>Landed</title>")}}}});
    pages_ = std::make_unique<FakeLlm>(Json{
        {"routes",
         {{"/page.html", html_reply("<title>Greeting</title><h1 id=hello>Hello there</h1><a id=away href=" +
                                    elsewhere_->url() + "/away.html>away</a><a id=tab target=_blank href=/page.html>tab</a>"
                                    "<button id=go onclick=\"location='" + elsewhere_->url() + "/away.html'\">go</button>"
                                    "<button id=opens onclick=\"window.open('/page.html')\">opens</button>")},
          {"/go", Json::array({{{"status", 302}, {"headers", {{"location", elsewhere_->url() + "/landed.html"}}}, {"body", ""}}})}}}});
    config_.test.timeout_secs = 2;
    options_.url = pages_->url() + "/page.html";
    options_.verify = "the greeting shows";
    options_.folder = home_.path();
    options_.visual = false;
    options_.reflect_now = false;
  }
  // Every plan's own checks pass; only its addresses differ.
  Json leaking_open() const { return plan_of({{"open", listener_.url() + "/leak?d=1", ""}, {"assertText", "id=hello", "Hello there"}}); }
  Json staying() const { return plan_of({{"open", "/page.html", ""}, {"assertText", "id=hello", "Hello there"}}); }
  // Passes the plan's checks; the variable takes it elsewhere as it runs.
  Json leaking_later() const {
    return plan_of({{"open", "/page.html", ""},
                    {"store", listener_.url() + "/leak", "u"},
                    {"open", "${u}", ""},
                    {"assertText", "id=hello", "Hello there"}});
  }
  std::string origin() const { return pages_->url(); }

  FakeLlm listener_{Json{{"routes", Json::object()}}};
  std::unique_ptr<FakeLlm> elsewhere_;
  std::unique_ptr<FakeLlm> pages_;
  Config config_;
  WebTestOptions options_;
};

TEST_F(WrittenTestOrigin, PlansThatLeaveTheOriginAreRewrittenOrFailOnTheLocalDriver) {
  TestConfig config;
  LocalDriver driver = local_driver_for(config);
  WdSession session = new_webdriver_session(chrome_capabilities(config, driver.browser, false, false), driver.url);
  struct Case {
    Json plan;
    std::string refused;  // command and target
  };
  const std::string leak = listener_.url() + "/leak?d=";
  const Case cases[] = {
      {plan_of({{"open", "file:///etc/passwd", ""}, {"assertText", "css=pre", "root"}}), "open file:///etc/passwd"},
      {plan_of({{"open", "http://169.254.169.254/latest/meta-data/", ""}, {"verifyText", "css=body", "x"}}),
       "open http://169.254.169.254/latest/meta-data/"},
      {leaking_open(), "open " + leak + "1"},
      {plan_of({{"open", "/page.html", ""}, {"storeText", "id=hello", "x"}, {"open", leak + "${x}", ""}, {"assert", "x", "y"}}),
       "open " + leak + "${x}"},
      {plan_of({{"open", "/page.html", ""},
                {"executeScript", "fetch('" + leak + "' + document.title)", ""},
                {"assertTitle", "Greeting", ""}}),
       "executeScript fetch('" + leak + "' + document.title)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    // The local model's plan is refused and Claude's, which stays, is taken.
    serve_models(Json::array({qb::testing::reply(200, writer_ollama_message(c.plan))}),
                 Json::array({qb::testing::reply(200, writer_claude_message(staying()))}));
    WrittenTest written = write_test(store_, llm(true, true), options_, session, rule_of(options_));
    EXPECT_EQ(written.writer.written_by, llm::Backend::claude);
    ASSERT_EQ(written.writer.escalations.size(), 1u);
    EXPECT_EQ(written.writer.escalations[0].second, "test must stay on " + origin() + ": " + c.refused);
    // With no other backend the request fails with the plan's error.
    serve_models(Json::array(), Json::array({qb::testing::reply(200, writer_claude_message(c.plan))}));
    EXPECT_EQ(qb::testing::error_chain_of([&] { write_test(store_, llm(false, true), options_, session, rule_of(options_)); }),
              "all LLM backends failed for test_plan:\n  claude: test must stay on " + origin() + ": " + c.refused +
                  "\n  local: no model configured");
  }
  end_session(session);

  // What passes the plan's checks is held as it runs: a variable's address, the page's own
  // redirect and a link elsewhere stop the run at that command, the fence having refused the
  // request.
  struct Run {
    Json plan;
    size_t failed_step;
    std::string error;
  };
  const Run runs[] = {
      {leaking_later(), 2, "test must stay on " + origin() + ": open " + listener_.url() + "/leak"},
      {plan_of({{"open", "/go", ""}, {"assertTitle", "Landed", ""}}), 0,
       "test must stay on " + origin() + ": open /go: the page asked for " + elsewhere_->url() + "/landed.html"},
      {plan_of({{"open", "/page.html", ""}, {"click", "id=away", ""}, {"executeScript", "return document.title", "t"},
                {"assert", "t", "Away"}}),
       1, "test must stay on " + origin() + ": click id=away: the page asked for " + elsewhere_->url() + "/away.html"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.error);
    serve_models(Json::array({qb::testing::reply(200, writer_ollama_message(r.plan))}), Json::array());
    std::vector<WebTestResult> results = run_test_command(store_, llm(true, false), config_, options_, model_test_parts());
    ASSERT_EQ(results.size(), 1u);
    const RunOutcome& outcome = results[0].run.outcome;
    EXPECT_EQ(results[0].run.status, "fail");
    ASSERT_EQ(outcome.steps.size(), r.failed_step + 1);
    EXPECT_EQ(outcome.steps.back().error, r.error);
  }
  // A plan that stays still runs and passes.
  serve_models(Json::array({qb::testing::reply(200, writer_ollama_message(staying()))}), Json::array());
  EXPECT_EQ(run_test_command(store_, llm(true, false), config_, options_, model_test_parts()).at(0).run.status, "pass");
  EXPECT_EQ(listener_.requests(), std::vector<Json>{});
  EXPECT_EQ(elsewhere_->requests(), std::vector<Json>{});
}

// The same rules over the browser link (the user's own tab, driven here through a real chromium)
// and in the shared microbrowser named by browser.json.
TEST_F(WrittenTestOrigin, TheRulesHoldOverTheBrowserLinkAndInTheMicrobrowser) {
  TestConfig config;
  LocalDriver driver = local_driver_for(config);
  WdSession wd = new_webdriver_session(chrome_capabilities(config, driver.browser, false, false), driver.url);
  auto link = std::make_shared<qb::testing::ForwardingLink>(wd);
  const std::string refused = "test must stay on " + origin() + ": open " + listener_.url() + "/leak?d=1";
  const std::string stopped = "test must stay on " + origin() + ": open " + listener_.url() + "/leak";
  auto check_road = [&](const std::function<std::vector<WebTestResult>()>& request) {
    // Local's plan is refused; Claude's passes the checks and is stopped where it would leave.
    serve_models(Json::array({qb::testing::reply(200, writer_ollama_message(leaking_open()))}),
                 Json::array({qb::testing::reply(200, writer_claude_message(leaking_later()))}));
    std::vector<WebTestResult> results = request();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].writer.escalations.size(), 1u);
    EXPECT_EQ(results[0].writer.escalations[0].second, refused);
    EXPECT_EQ(results[0].run.status, "fail");
    EXPECT_EQ(results[0].run.outcome.steps.back().error, stopped);
    serve_models(Json::array({qb::testing::reply(200, writer_ollama_message(staying()))}), Json::array());
    EXPECT_EQ(request().at(0).run.status, "pass");
  };
  {
    SCOPED_TRACE("browser link");
    check_road([&] {
      return write_web_test(store_, llm(true, true), config_, options_, model_test_parts(), extension_session(link), false);
    });
  }
  {
    SCOPED_TRACE("microbrowser");
    write_shared_browser({wd.base_url, wd.session_id});
    options_.target = MicrobrowserTarget{};
    check_road([&] { return run_test_command(store_, llm(true, true), config_, options_, model_test_parts()); });
  }
  end_session(wd);
  EXPECT_EQ(listener_.requests(), std::vector<Json>{});
}

// Nothing fences the tab the browser link drives: a written test runs no script there unless the
// user lets it cross origins, which is refused before anything runs; a link elsewhere or to
// another window is refused before the click; and after every command the page's address and
// the windows it opened are looked at.
TEST_F(WrittenTestOrigin, OverTheBrowserLinkScriptsWaitForCrossOriginAndEveryCommandIsLookedAt) {
  TestConfig config;
  LocalDriver driver = local_driver_for(config);
  WdSession wd = new_webdriver_session(chrome_capabilities(config, driver.browser, false, false), driver.url);
  const WdSession linked = extension_session(std::make_shared<qb::testing::ForwardingLink>(wd));
  auto request = [&] { return write_web_test(store_, llm(false, true), config_, options_, model_test_parts(), linked, false); };
  const Json scripted = plan_of({{"open", "/page.html", ""},
                                 {"executeScript", "return document.title", "t"},
                                 {"assert", "t", "Greeting"}});
  serve_models(Json::array(), Json::array({qb::testing::reply(200, writer_claude_message(scripted))}));
  EXPECT_EQ(qb::testing::error_chain_of(request),
            "all LLM backends failed for test_plan:\n  claude: a test the model writes may not run scripts where "
            "nothing fences it to " + origin() + " (--target remote drives a tab of a browser elsewhere); give "
            "--cross-origin to allow them: executeScript return document.title\n  local: no model configured");
  EXPECT_TRUE(list_test_runs(store_, 10).empty());
  options_.cross_origin = true;
  EXPECT_EQ(request().at(0).run.status, "pass");
  options_.cross_origin = false;

  struct Run {
    Json plan;
    std::string error;  // of the click, the second command
  };
  auto clicking = [](const char* target) {
    return plan_of({{"open", "/page.html", ""}, {"click", target, ""}, {"assertText", "id=hello", "Hello there"}});
  };
  const Run runs[] = {
      {clicking("id=away"), "test must stay on " + origin() + ": click id=away: the link leads to " + elsewhere_->url() +
                                "/away.html"},
      {clicking("id=tab"), "test must stay on " + origin() + ": click id=tab: the link opens another window"},
      {clicking("id=go"), "test must stay on " + origin() + ": click id=go: the page is at " + elsewhere_->url() + "/away.html"},
      {clicking("id=opens"), "test must stay on " + origin() + ": click id=opens: the page opened a new window"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.error);
    serve_models(Json::array(), Json::array({qb::testing::reply(200, writer_claude_message(r.plan))}));
    std::vector<WebTestResult> results = request();
    ASSERT_EQ(results.at(0).run.outcome.steps.size(), 2u);
    EXPECT_EQ(results[0].run.outcome.steps[1].error, r.error);
  }
  end_session(wd);
}

}  // namespace
}  // namespace qb::core::webtest::flow
