// `qb test --side` in a fresh data folder with a real chromium against loopback pages, and
// `qb runs`: the printed results, the exit status, the stored runs and their screenshots; the
// target refusals before anything starts; a phone run against the scripted Appium server; a run
// in a linked tab through the local relay and the stand-in extension.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/webtest/chrome.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/text/lines.hpp"
#include "testing/fake_browser_link.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/loopback_relay.hpp"
#include "testing/netns.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

extern char** environ;

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using qb::testing::run_qb;
using qb::testing::TempDir;

const char* kWebTestSide = R"({"id":"p","version":"2.0","name":"site","url":"http://unused.invalid","tests":[
 {"id":"t1","name":"good","commands":[
  {"id":"c1","command":"open","target":"/compat.html","targets":[],"value":""},
  {"id":"c2","command":"assertTitle","target":"Compat page","targets":[],"value":""}]},
 {"id":"t2","name":"bad","commands":[
  {"id":"c3","command":"open","target":"/compat.html","targets":[],"value":""},
  {"id":"c4","command":"verifyText","target":"#head","targets":[],"value":"Nope"},
  {"id":"c5","command":"echo","target":"","targets":[],"value":""}]}],
 "suites":[],"urls":[],"plugins":[]})";

// The run ids and minutes of a printed result put to fixed words.
std::string web_test_masked(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex(R"(\[run [2-9a-z]{6}, \d{4}-\d\d-\d\d \d\d:\d\d\])"), "[run ID, TIME]");
  out = std::regex_replace(out, std::regex(R"(screenshots/[2-9a-z]{6})"), "screenshots/ID");
  return std::regex_replace(out, std::regex(R"(ok \(\d+ ms\))"), "ok (N ms)");
}

// What `qb test --side site.side` prints, masked: "good" passes, "bad" fails its verify and goes on.
std::string web_test_site_results(const std::string& base, const std::string& side, const std::string& shots) {
  return "✓ PASS  good  " + base + "  [run ID, TIME]\n"
         "  verify: test \"good\" from " + side + "\n"
         "   1. open /compat.html  ok (N ms)\n"
         "   2. assertTitle Compat page  ok (N ms)\n"
         "  failed request: 404 " + base + "/missing.png\n"
         "  screenshots: " + shots + "/ID\n"
         "  test file: " + side + "\n"
         "  visual check skipped: disabled\n"
         "✗ FAIL  bad  " + base + "  [run ID, TIME]\n"
         "  verify: test \"bad\" from " + side + "\n"
         "   1. open /compat.html  ok (N ms)\n"
         "   2. verifyText #head \"Nope\"  FAILED: text of #head is \"Hello World\", expected \"Nope\"\n"
         "   3. echo  ok (N ms)\n"
         "  failed request: 404 " + base + "/missing.png\n"
         "  screenshots: " + shots + "/ID\n"
         "  test file: " + side + "\n"
         "  visual check skipped: disabled\n";
}

// `qb` with standard error on a terminal (a pty of its own, 120 columns) and standard output on
// a pipe: what each shows, read until the program has ended.
struct TerminalRun {
  int status = -1;
  std::string out;
  std::string terminal;
};
TerminalRun run_qb_with_terminal_stderr(const std::vector<std::string>& args, const fs::path& home) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 120;
  ::ioctl(master, TIOCSWINSZ, &size);
  const std::string slave = ::ptsname(master);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {qb::testing::qb_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("QUILLBARROW_HOME=")) env.emplace_back(*e);
  }
  env.push_back("QUILLBARROW_HOME=" + home.string());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR);
    const int null = ::open("/dev/null", O_RDONLY);
    if (tty < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(tty, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Both are read as they come (a full pty would hold the program up); once the program has
  // ended, what is left in them is read to the end.
  auto drain = [](int fd, std::string& into, bool wait) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait ? 100 : 0) <= 0) return;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      into.append(buffer, size_t(n));
      if (wait) return;
    }
  };
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    drain(out[0], run.out, true);
    drain(master, run.terminal, true);
  }
  drain(out[0], run.out, false);
  drain(master, run.terminal, false);
  ::close(out[0]);
  ::close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

class WebTestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::testing::write_file(home_ / "config.toml", "[test]\ntimeout_secs = 1\n");
    qb::testing::write_file(dir_ / "site.side", kWebTestSide);
  }
  TempDir home_;
  TempDir dir_;
};

TEST_F(WebTestCommand, SideFileRunsArePrintedStoredAndListed) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  qb::testing::LoopbackPages pages(qb::testing::source_dir() / "tests" / "data" / "side_compat");
  ASSERT_TRUE(pages.serving());
  const std::string side = (dir_ / "site.side").string();
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 240;

  auto r = run_qb({"test", "--side", side, pages.base(), "--no-visual", "--no-reflect"}, home_.path(), options);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string base = pages.base();
  const std::string shots = (home_ / "screenshots").string();
  EXPECT_EQ(web_test_masked(r.out), web_test_site_results(base, side, shots));
  EXPECT_EQ(r.err, "");

  auto listed = run_qb({"runs"}, home_.path());
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(web_test_masked(listed.out), "✗ FAIL  bad  " + base + "  [run ID, TIME]\n✓ PASS  good  " + base +
                                             "  [run ID, TIME]\n");
  auto one = run_qb({"runs", "-n", "1"}, home_.path());
  EXPECT_EQ(web_test_masked(one.out), "✗ FAIL  bad  " + base + "  [run ID, TIME]\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(one.out, m, std::regex(R"(\[run ([2-9a-z]{6}),)")));
  const std::string id = m[1];
  EXPECT_TRUE(fs::exists(home_ / "screenshots" / id / "step-1-failed.png"));
  EXPECT_TRUE(fs::exists(home_ / "screenshots" / id / "final.png"));
  auto shown = run_qb({"runs", id}, home_.path());
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("   2. verifyText #head \"Nope\"  FAILED: text of #head is"), std::string::npos);

  auto only = run_qb({"test", "--side", side, "--test", "good", pages.base(), "--no-visual", "--no-reflect"},
                     home_.path(), options);
  EXPECT_EQ(only.status, 0) << only.err;
  EXPECT_EQ(web_test_masked(run_qb({"runs"}, home_.path()).out).find("✓ PASS  good"), 0u);
}

// A file from a repository may open a local file or reach into the private network: each such
// command is named before the run, which goes on as it is.
TEST_F(WebTestCommand, LocalFilesAndPrivateAddressesInASideFileAreNamedBeforeTheRun) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  qb::testing::LoopbackPages pages(qb::testing::source_dir() / "tests" / "data" / "side_compat");
  ASSERT_TRUE(pages.serving());
  qb::testing::write_file(dir_ / "local.html", "<title>Local</title>");
  const std::string local = "file://" + (dir_ / "local.html").string();
  Json side = {{"id", "p"}, {"version", "2.0"}, {"name", "site"}, {"url", "http://192.168.0.10"},
               {"tests",
                {{{"id", "t1"},
                  {"name", "reaches"},
                  {"commands",
                   {{{"id", "c1"}, {"command", "open"}, {"target", local}, {"value", ""}},
                    {{"id", "c2"}, {"command", "assertTitle"}, {"target", "Local"}, {"value", ""}},
                    {{"id", "c3"}, {"command", "store"}, {"target", "http://169.254.169.254/latest"}, {"value", "u"}},
                    {{"id", "c4"}, {"command", "//open"}, {"target", "file:///etc/passwd"}, {"value", ""}},
                    {{"id", "c5"}, {"command", "open"}, {"target", "/compat.html"}, {"value", ""}},
                    {{"id", "c6"}, {"command", "assertTitle"}, {"target", "Compat page"}, {"value", ""}}}}},
                 {{"id", "t2"},
                  {"name", "stays"},
                  {"commands", {{{"id", "c7"}, {"command", "open"}, {"target", "/compat.html"}, {"value", ""}}}}}}},
               {"suites", Json::array()}, {"urls", Json::array()}, {"plugins", Json::array()}};
  const std::string path = (dir_ / "reach.side").string();
  qb::testing::write_file(path, side.dump());
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 240;
  auto r = run_qb({"test", "--side", path, pages.base(), "--no-visual", "--no-reflect"}, home_.path(), options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "Warning: test \"reaches\" in " + path + " reaches a local file: open " + local + "\n" +
                       "Warning: test \"reaches\" in " + path +
                       " reaches a link-local address: store http://169.254.169.254/latest\n");
  EXPECT_NE(r.out.find("✓ PASS  reaches  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ PASS  stays  "), std::string::npos) << r.out;
}

// On a terminal the running test shows its progress line, erased before the results; the
// results on standard output are those of any other run.
TEST_F(WebTestCommand, AProgressLineShowsOnATerminalAndLeavesTheResultsAsTheyAre) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  qb::testing::LoopbackPages pages(qb::testing::source_dir() / "tests" / "data" / "side_compat");
  ASSERT_TRUE(pages.serving());
  const std::string side = (dir_ / "site.side").string();
  TerminalRun r = run_qb_with_terminal_stderr({"test", "--side", side, pages.base(), "--no-visual", "--no-reflect"},
                                              home_.path());
  EXPECT_EQ(r.status, 1) << r.terminal;
  EXPECT_EQ(web_test_masked(r.out), web_test_site_results(pages.base(), side, (home_ / "screenshots").string()));
  // Nothing but the line drawn again and again: each drawing, then one erasing at each test's end.
  ASSERT_TRUE(r.terminal.starts_with("\rTesting good: 0 of 2 commands run, 0 s\x1b[K")) << r.terminal;
  ASSERT_TRUE(r.terminal.ends_with("\r\x1b[K")) << r.terminal;
  std::vector<std::string> drawings;
  for (size_t at = 0; at < r.terminal.size();) {
    ASSERT_EQ(r.terminal[at], '\r') << r.terminal.substr(at);
    size_t end = r.terminal.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos) << r.terminal.substr(at);
    drawings.push_back(r.terminal.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  const std::regex drawing(R"(Testing (good|bad): (\d) of (\d) commands run, \d+ s)");
  std::vector<std::string> counts;
  for (const std::string& d : drawings) {
    std::smatch m;
    if (d.empty()) {
      counts.push_back("erased");
      continue;
    }
    ASSERT_TRUE(std::regex_match(d, m, drawing)) << d;
    std::string count = m[1].str() + " " + m[2].str() + "/" + m[3].str();
    if (counts.empty() || counts.back() != count) counts.push_back(count);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"good 0/2", "good 1/2", "good 2/2", "erased", "bad 0/3", "bad 1/3",
                                              "bad 2/3", "bad 3/3", "erased"}));
}

TEST_F(WebTestCommand, TheRunningAppFollowsTheRunAndHearsOneSavedLine) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  qb::testing::LoopbackPages pages(qb::testing::source_dir() / "tests" / "data" / "side_compat");
  ASSERT_TRUE(pages.serving());
  qb::testing::ScopedEnv env;
  env.set("QUILLBARROW_HOME", home_.path().string());
  const fs::path log = dir_ / "app.log";
  qb::testing::FakeApp app(log);
  ASSERT_TRUE(app.ready());
  const std::string side = (dir_ / "site.side").string();
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 240;

  // A refused option reaches no app.
  auto refused = run_qb({"test", "--side", side, "--target", "microbrowser", "--headed"}, home_.path(), options);
  EXPECT_EQ(refused.status, 1);
  auto r = run_qb({"test", "--side", side, "--test", "good", "--target", "microbrowser", pages.base(), "--no-visual",
                   "--no-reflect"},
                  home_.path(), options);
  EXPECT_EQ(r.status, 0) << r.err;
  app.stop();

  std::vector<Json> lines;
  for (const std::string& line : non_blank_lines(qb::testing::read_file(log))) lines.push_back(Json::parse(line));
  int saved = 0, with_run_id = 0;
  for (const Json& m : lines) {
    if (m.value("type", "") == "saved") {
      ++saved;
      EXPECT_EQ(m, Json::parse(R"({"type":"saved","ok":true})"));
    }
    if (m.contains("run_id")) ++with_run_id;
  }
  EXPECT_EQ(saved, 1);
  EXPECT_GT(with_run_id, 0);
  EXPECT_EQ(lines.front(), (Json{{"type", "open_browser"}, {"url", pages.base()}}));
  EXPECT_EQ(lines.back(), Json::parse(R"({"type":"saved","ok":true})"));
}

TEST_F(WebTestCommand, RefusalsStartNothing) {
  const std::string side = (dir_ / "site.side").string();
  TempDir fresh;
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"test", "--side", side, "--target", "android", "--headed"},
       "Error: --headed only applies to the headless target, not android\n"},
      {{"test", "--side", side, "--device", "d"},
       "Error: --device is for phones (--target android|ios) or remote browsers (--target remote), not the headless "
       "target\n"},
      {{"test", "--side", side, "--platform", "ios"}, "Error: --platform needs --appium, or use --target android|ios\n"},
  };
  for (const Case& c : cases) {
    auto r = run_qb(c.args, fresh.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(fresh.path()));  // not even the store was opened

  auto missing = run_qb({"test", "--side", side, "--test", "nope", "--target", "android", "--appium",
                         qb::testing::closed_port_url(), "--app", "a"},
                        home_.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: "), std::string::npos);

  auto empty = run_qb({"runs"}, fresh.path());
  EXPECT_EQ(empty.out, "No test runs yet. Try `qb test <url> \"<what to verify>\"`.\n");
  auto unknown = run_qb({"runs", "zzzzzz"}, fresh.path());
  EXPECT_EQ(unknown.err, "Error: no test run with id zzzzzz\n");
}

// The file is read and checked before any browser starts (here none could: the WebDriver server
// configured has nobody listening), and only a regular file is read: a named pipe nobody writes
// to, a device and a folder are refused at once.
TEST_F(WebTestCommand, TheSideFileIsReadAndCheckedBeforeAnyBrowserStarts) {
  qb::testing::write_file(home_ / "config.toml", "[test]\nwebdriver_url = \"" + qb::testing::closed_port_url() + "\"\n");
  qb::testing::write_file(dir_ / "broken.side", "{\"name\": ");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.side").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.side");
  const std::string broken = (dir_ / "broken.side").string();
  auto refused = [](const std::string& path) { return "Error: reading " + path + "\n\nCaused by:\n    not a regular file\n"; };
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {broken, "Error: " + broken + " is not a valid .side file\n\nCaused by:\n    EOF while parsing a value at line 1 column 9\n"},
      {(dir_ / "pipe.side").string(), refused((dir_ / "pipe.side").string())},
      {"/dev/zero", refused("/dev/zero")},
      {(dir_ / "folder.side").string(), refused((dir_ / "folder.side").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run_qb({"test", "--side", c.path}, home_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(WebTestCommand, PhoneRunAgainstTheScriptedServer) {
  qb::testing::FakeLlm appium(
      Json::parse(R"({"routes":{
        "POST /session/fake-1/execute/sync":[{"json":{"value":"ok"}}],
        "GET /session/fake-1/screenshot":[{"json":{"value":"iVBORw0KGgo="}}]}})"),
      "fake_webdriver");
  qb::testing::write_file(dir_ / "app.side", R"({"name":"app","url":"","tests":[{"id":"t","name":"native","commands":[
    {"command":"executeScript","target":" mobile: startActivity {\"appPackage\":\"p\"}","value":"r"},
    {"command":"assert","target":"r","value":"ok"},
    {"command":"verifyTitle","target":"x","value":""},
    {"command":"executeScript","target":"return 1;","value":""}]}]})");
  auto r = run_qb({"test", "--side", (dir_ / "app.side").string(), "--target", "android", "--appium", appium.url(),
                   "--app", "com.example", "--no-visual", "--no-reflect"},
                  home_.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("   3. verifyTitle x  FAILED: verifyTitle needs a web page and doesn't work in a native app\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("   4. executeScript return 1;  FAILED: executeScript needs a web page; in a native app only "
                       "Appium's `mobile: ...` commands run\n"),
            std::string::npos)
      << r.out;
  std::vector<Json> requests = appium.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>()),
            Json::parse(R"({"script":"mobile: startActivity","args":[{"appPackage":"p"}]})"));
  EXPECT_EQ(requests.back()["method"], "DELETE");
}

// The extension registers at the relay on 127.0.0.1:3340 (a network of the test's own), and
// `qb test --target remote` reaches it through the code given with --browser: the same results
// as the headless run, the link's progress seen by the tab, and the run detached at the end.
TEST_F(WebTestCommand, RemoteTargetRunsTheFileInTheLinkedTab) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  const bool made = qb::testing::in_own_network([&] {
    qb::testing::LoopbackRelay relay;
    const fs::path link_log = dir_ / "link.log";
    {
      qb::testing::FakeBrowserLink fake({"--relay", "http://127.0.0.1:3340/", "--chrome", "--log", link_log.string()});
      ASSERT_TRUE(fake.code().starts_with("qbb1.")) << fake.code();
      qb::testing::LoopbackPages pages(qb::testing::source_dir() / "tests" / "data" / "side_compat");
      ASSERT_TRUE(pages.serving());
      const std::string side = (dir_ / "site.side").string();
      qb::testing::ProcessOptions options;
      options.timeout_seconds = 240;
      options.env["QUILLBARROW_BROWSER_CODE"] = std::nullopt;

      // Without a code the run does not start; the code comes from the variable otherwise.
      auto nameless = run_qb({"test", "--side", side, "--target", "remote", pages.base(), "--no-visual"}, home_.path(),
                             options);
      EXPECT_EQ(nameless.status, 1);
      EXPECT_EQ(nameless.err,
                "Error: which browser? In that Chrome, install the Quillbarrow Browser Link extension, click its icon, "
                "copy the connection code, and pass it with --browser <code> (or set QUILLBARROW_BROWSER_CODE)\n");
      EXPECT_EQ(nameless.out, "");

      auto r = run_qb({"test", "--side", side, "--target", "remote", "--browser", fake.code(), pages.base(),
                       "--no-visual", "--no-reflect"},
                      home_.path(), options);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string base = pages.base();
      const std::string shots = (home_ / "screenshots").string();
      EXPECT_EQ(web_test_masked(r.out), web_test_site_results(base, side, shots));
      // The Allow page named the project (two tests), and nothing else was asked of the person.
      EXPECT_EQ(r.err, "Waiting for Fake Chrome: the person there clicks Allow on the Quillbarrow page that opened "
                       "(\"site\")…\n");

      auto one = run_qb({"runs", "-n", "1"}, home_.path());
      std::smatch m;
      ASSERT_TRUE(std::regex_search(one.out, m, std::regex(R"(\[run ([2-9a-z]{6}),)")));
      EXPECT_TRUE(fs::exists(home_ / "screenshots" / std::string(m[1]) / "step-1-failed.png"));
      EXPECT_TRUE(fs::exists(home_ / "screenshots" / std::string(m[1]) / "final.png"));
    }

    std::vector<Json> requests;
    for (const std::string& line : non_blank_lines(qb::testing::read_file(link_log))) requests.push_back(Json::parse(line));
    ASSERT_FALSE(requests.empty());
    size_t starts = 0, progress = 0, detaches = 0;
    for (const Json& q : requests) {
      if (q.value("name", "") == "test_start") {
        ++starts;
        EXPECT_EQ(q["args"].value("run", ""), "site");
      }
      const std::string action = q["args"].value("action", "");
      progress += action == "progress";
      detaches += action == "detach";
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_GT(progress, 0u);
    EXPECT_EQ(detaches, 1u);
    EXPECT_EQ(requests.back()["args"].value("action", ""), "detach");
  });
  if (!made) GTEST_SKIP() << "network namespaces are not available";
}

}  // namespace
}  // namespace qb::cli
