// `qb test` with the parts this branch adds: a test written by the model (the Ollama protocol's
// fake on loopback) for a real page, run in headless chromium, saved into the repository the
// command runs in and replayed with --side; steps recorded by hand in the microbrowser, saved and
// replayed; and the microbrowser target, run in the browser of the stand-in app.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/webtest/browser_actions.hpp"
#include "core/webtest/chrome.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qb::testing::FakeLlm;
using qb::testing::run_qb;
using qb::testing::TempDir;

// Builds the answer list for one route of the fake server: an array holding a single answer, made
// of headers and a body. The text/html type makes chromium render the body as a page.
json mb_html(const std::string& body) {
  return json::array({{{"headers", {{"content-type", "text/html"}}}, {"body", body}}});
}

// True if either program is absent from PATH: the browser and its driver are looked up separately,
// and having just one of them is not enough. Each test asks this first and skips instead of
// failing.
bool mb_chromium_missing() {
  return !core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium");
}

// googletest builds a fresh fixture for each test, so a config.toml, a saved test or a
// browser.json from one test never reaches the next. home_ is the home the command is run with,
// dir_ takes repositories and other files, and pages_ serves the two pages.
class MicrobrowserCommand : public ::testing::Test {
 protected:
  // The form's input starts at the page's top left corner, with the body margin removed, and
  // measures 200 by 40 pixels. Its centre is therefore at (100, 20), which the recorded tap relies
  // on.
  MicrobrowserCommand()
      : pages_(json{{"routes",
                     {{"/page.html", mb_html("<title>Greeting</title><h1 id=hello>Hello there</h1>")},
                      {"/form.html", mb_html("<title>Form</title><style>body{margin:0}</style>"
                                             "<input id=q style='position:absolute;left:0;top:0;width:200px;height:40px'>")}}}}) {}
  TempDir home_;
  TempDir dir_;
  FakeLlm pages_;
};

// Writes the same test twice and replays the first file, which covers the naming of saved files as
// well as the run itself.
TEST_F(MicrobrowserCommand, AWrittenTestIsSavedInTheRepositoryAndReplayed) {
  if (mb_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  const std::string url = pages_.url() + "/page.html";
  // The plan travels as text: dump() turns it into a string that becomes the content of the chat
  // message, so the command has to parse JSON found inside a JSON reply.
  json plan = {{"name", "Greeting shows!"},
               {"commands",
                {{{"command", "open"}, {"target", url}, {"value", ""}},
                 {{"command", "assertText"}, {"target", "id=hello"}, {"value", "Hello there"}}}}};
  FakeLlm model(json{{"routes",
                      {{"/api/chat",
                        json::array({qb::testing::reply(
                            200, {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", plan.dump()}}}, {"done", true}})})}}}});
  qb::testing::write_file(home_ / "config.toml", "[llm]\nmode = \"local\"\nollama_host = \"" + model.url() +
                                                     "\"\n[test]\ntimeout_secs = 2\n");
  // The command starts in a subdirectory while the files are expected under the repository's root,
  // so it must find the root from below. git init makes the directory a real repository for that
  // search.
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo / "sub");
  ASSERT_EQ(qb::testing::run_process({"git", "init", "-q", repo.string()}).status, 0);
  qb::testing::ProcessOptions in_repo;
  in_repo.cwd = repo / "sub";
  in_repo.timeout_seconds = 120;

  auto first = run_qb({"test", url, "the greeting shows", "--no-visual", "--no-reflect"}, home_.path(), in_repo);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  // The file name comes from the plan's name: "Greeting shows!" becomes greeting-shows, in lower
  // case, with a hyphen for the space and without the exclamation mark.
  EXPECT_TRUE(fs::exists(repo / "tests" / "quillbarrow" / "greeting-shows.side")) << first.out;
  // The name is taken by now. The second test gets the suffix -2, and the first file stays in
  // place for the replay below.
  auto second = run_qb({"test", url, "the greeting shows", "--no-visual", "--no-reflect"}, home_.path(), in_repo);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(fs::exists(repo / "tests" / "quillbarrow" / "greeting-shows-2.side")) << second.out;

  auto replay = run_qb({"test", "--side", (repo / "tests" / "quillbarrow" / "greeting-shows.side").string(),
                        "--no-visual", "--no-reflect"},
                       home_.path(), in_repo);
  EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("PASS"), std::string::npos) << replay.out;
}

// A written test is fenced to its page's origin; --cross-origin lifts the fence, and the command
// says so once before the run.
TEST_F(MicrobrowserCommand, CrossOriginLiftsTheFenceAndSaysSoOnce) {
  if (mb_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  // A second server on loopback has a port of its own. An origin includes the port, so this page
  // counts as another origin even though the host is the same.
  FakeLlm elsewhere(json{{"routes", {{"/away.html", mb_html("<title>Away</title>")}}}});
  FakeLlm linking(json{{"routes", {{"/page.html", mb_html("<title>Links</title><a id=away href=" + elsewhere.url() +
                                                              "/away.html>away</a>")}}}});
  const std::string url = linking.url() + "/page.html";
  // Only the other server's page has the title "Away", so the last step can pass only if the click
  // really led there. assertTitle carries the expected title in its target, not in its value.
  json plan = {{"name", "Leaves"},
               {"commands",
                {{{"command", "open"}, {"target", url}, {"value", ""}},
                 {{"command", "click"}, {"target", "id=away"}, {"value", ""}},
                 {{"command", "assertTitle"}, {"target", "Away"}, {"value", ""}}}}};
  FakeLlm model(json{{"routes",
                      {{"/api/chat",
                        json::array({qb::testing::reply(
                            200, {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", plan.dump()}}}, {"done", true}})})}}}});
  qb::testing::write_file(home_ / "config.toml", "[llm]\nmode = \"local\"\nollama_host = \"" + model.url() +
                                                     "\"\n[test]\ntimeout_secs = 2\n");
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 120;
  // No working directory is set for these runs; --no-save keeps the written test from being stored
  // wherever the test program happens to run.
  const std::vector<std::string> args = {"test", url, "the link leads away", "--no-visual", "--no-reflect", "--no-save"};

  auto fenced = run_qb(args, home_.path(), options);
  EXPECT_EQ(fenced.status, 1) << fenced.out << fenced.err;
  // The failure belongs to step 2, so the open in step 1 was allowed. The message names both the
  // origin the test must keep to and the page that was asked for.
  EXPECT_NE(fenced.out.find("2. click id=away  FAILED: test must stay on " + linking.url() +
                            ": click id=away: the page asked for " + elsewhere.url() + "/away.html\n"),
            std::string::npos)
      << fenced.out;
  EXPECT_EQ(fenced.err, "Reading the page and writing a test…\n");
  // No request at all arrived: the fence acts before the request goes out, not after the other
  // page has loaded.
  EXPECT_EQ(elsewhere.requests().size(), 0u);

  std::vector<std::string> crossing = args;
  crossing.push_back("--cross-origin");
  auto crossed = run_qb(crossing, home_.path(), options);
  EXPECT_EQ(crossed.status, 0) << crossed.out << crossed.err;
  // The whole of stderr is compared, so a note printed twice, or after the line about reading the
  // page, would fail here.
  EXPECT_EQ(crossed.err, "With --cross-origin the test may leave " + linking.url() +
                             " for other http and https pages; nothing fences its requests.\n"
                             "Reading the page and writing a test…\n");
  EXPECT_FALSE(elsewhere.requests().empty());
}

// Records through browser_action inside the test process, then replays the saved file with the
// command in a process of its own.
TEST_F(MicrobrowserCommand, StepsRecordedByHandPassWhenReplayed) {
  if (mb_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  qb::testing::write_file(home_ / "config.toml", "[test]\ntimeout_secs = 2\n");
  fs::path saved;
  {
    // The recording runs in this process, so its home has to be set in this process's environment.
    // run_qb below is handed the home as an argument instead.
    qb::testing::ScopedEnv env;
    env.set("QUILLBARROW_HOME", home_.path().string());
    // The slot carries the open browser and the recorded steps from one action to the next, so all
    // the calls must be given the same one.
    core::webtest::BrowserSlot slot;
    core::TestConfig config;
    core::webtest::browser_action(slot, config, {{"action", "open"}, {"url", pages_.url() + "/form.html"}});
    // A tap is given as fractions of the view, not in pixels. In a view of 1280 by 800, 100/1280
    // and 20/800 are the point (100, 20), the centre of the input.
    core::webtest::browser_action(slot, config, {{"action", "tap"}, {"x", 100.0 / 1280}, {"y", 20.0 / 800}});
    // The text names no element: it goes to the field that has the focus, so the tap must come
    // first.
    core::webtest::browser_action(slot, config, {{"action", "text"}, {"text", "typed by hand"}});
    json state = core::webtest::browser_action(slot, config, {{"action", "save"}, {"name", "by hand"}});
    saved = state.at("saved").get<std::string>();
    // open, tap and text make three steps; saving is not recorded as one.
    EXPECT_EQ(state.at("steps").size(), 3u);
    core::webtest::close_browser_slot(slot);
  }
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 120;
  auto replay = run_qb({"test", "--side", saved.string(), "--no-visual", "--no-reflect"}, home_.path(), options);
  EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("PASS  by hand"), std::string::npos) << replay.out;
}

TEST_F(MicrobrowserCommand, TheMicrobrowserTargetRunsInTheAppsBrowser) {
  if (mb_chromium_missing()) GTEST_SKIP() << "chromium is not installed";
  qb::testing::write_file(home_ / "config.toml", "[test]\ntimeout_secs = 2\n");
  // The file's url is the server's root and the open step has only the path "/page.html", so the
  // runner must join the two.
  qb::testing::write_file(dir_ / "t.side", json{{"id", "p"}, {"version", "2.0"}, {"name", "p"}, {"url", pages_.url()},
                                                {"tests", {{{"id", "t"}, {"name", "greets"},
                                                            {"commands", {{{"id", "1"}, {"command", "open"}, {"target", "/page.html"}, {"value", ""}},
                                                                          {{"id", "2"}, {"command", "assertTitle"}, {"target", "Greeting"}, {"value", ""}}}}}}},
                                                {"suites", json::array()}, {"urls", json::array()}, {"plugins", json::array()}}
                                              .dump());
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 120;
  // Without the app the target cannot run.
  auto alone = run_qb({"test", "--side", (dir_ / "t.side").string(), "--target", "microbrowser", "--no-visual"},
                      home_.path(), options);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, "Error: no shared browser is open; open one in Quillbarrow (Microbrowser → Browse) first\n");

  const fs::path log = dir_ / "app.log";
  // The app gets the same home as the command, which is where browser.json lies while the app's
  // browser is open.
  qb::testing::FakeApp app(log, {{"QUILLBARROW_HOME", home_.path().string()}});
  ASSERT_TRUE(app.ready());
  auto run = run_qb({"test", "--side", (dir_ / "t.side").string(), "--target", "microbrowser", "--no-visual", "--no-reflect"},
                    home_.path(), options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("PASS  greets"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(home_ / "browser.json"));  // the app's browser stays open
  // The app logs each line as it takes it, after it has answered the open; the run's end may
  // still be on its way when the command has ended.
  std::string logged;
  EXPECT_TRUE(qb::testing::poll_until([&] {
    logged = qb::testing::read_file(log);
    return logged.find(R"("type":"run_end")") != std::string::npos;
  }, std::chrono::seconds(60))) << logged;
  // The app is asked to open the file's base url; the page itself is only reached by the test's
  // first step.
  EXPECT_NE(logged.find(R"({"type":"open_browser","url":")" + pages_.url() + "\"}"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("type":"run_start")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("run_id":")"), std::string::npos) << logged;
  EXPECT_EQ(app.stop(), 0);
  // browser.json goes away with the app, so its presence after the run above meant a browser that
  // was still open.
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
}

}  // namespace
}  // namespace qb::cli
