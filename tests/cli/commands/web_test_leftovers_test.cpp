// What a `qb test` run leaves behind on this computer: nothing. The built `qb` writes a test with
// the model's stand-in and runs it in a real chromium, in a temporary folder of the test's own;
// whether the run ends by itself, fails, or is ended by SIGTERM or SIGINT in the middle, no
// process of its browser runs on and the temporary folder is empty again. A run killed outright
// leaves its browser and folder, which the next run ends and removes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/webtest/chrome.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

extern char** environ;

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qb::testing::FakeLlm;
using qb::testing::TempDir;

// This user's processes whose environment names `folder` (their TMPDIR, inherited by the
// browser from its chromedriver), as "pid command".
std::vector<std::string> processes_under(const fs::path& folder) {
  std::vector<std::string> found;
  const std::string mark = "TMPDIR=" + folder.string() + "/";
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ_text;
    try {
      environ_text = qb::testing::read_file(entry.path() / "environ");
    } catch (const std::exception&) {
      continue;  // gone, or not ours to read
    }
    if (environ_text.find('\0' + mark) == std::string::npos && !environ_text.starts_with(mark)) continue;
    std::string stat;
    try {
      stat = qb::testing::read_file(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    if (stat.find(") Z ") != std::string::npos) continue;  // ended, its parent yet to reap it
    std::string command = qb::testing::read_file(entry.path() / "cmdline");
    found.push_back(pid + " " + command.substr(0, command.find('\0')));
  }
  return found;
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

class WebTestLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
      GTEST_SKIP() << "chromium is not installed";
    fs::create_directories(tmp_.path() / "t");
  }
  // The model's stand-in answering with a test that opens the page, then `step`, then checks it.
  void write_config(const json& step) {
    const json plan = {{"name", "Greeting"},
                       {"commands",
                        {{{"command", "open"}, {"target", "/page.html"}, {"value", ""}},
                         step,
                         {{"command", "assertText"}, {"target", "id=hello"}, {"value", "Hello"}}}}};
    json replies = json::array();
    for (int i = 0; i < 4; ++i)
      replies.push_back(qb::testing::reply(
          200, {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", plan.dump()}}}, {"done", true}}));
    model_ = std::make_unique<FakeLlm>(json{{"routes", {{"/api/chat", replies}}}});
    qb::testing::write_file(home_ / "config.toml", "[llm]\nmode = \"local\"\nollama_host = \"" + model_->url() +
                                                       "\"\n[test]\ntimeout_secs = 1\n");
  }
  // `qb test` started in the background with TMPDIR in the test's folder.
  pid_t start_qb() {
    std::vector<std::string> args = {qb::testing::qb_path().string(), "test", pages_.url() + "/page.html",
                                     "the greeting shows", "--no-save", "--no-visual"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v = *e;
      if (!v.starts_with("QUILLBARROW_HOME=") && !v.starts_with("TMPDIR=")) env.emplace_back(v);
    }
    env.push_back("QUILLBARROW_HOME=" + home_.path().string());
    env.push_back("TMPDIR=" + temp().string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  // How often a browser has asked for the page under test.
  size_t page_asked() const {
    size_t n = 0;
    for (const json& r : pages_.requests()) n += r["target"] == "/page.html";
    return n;
  }
  // Waits for `pid`'s end; its raw wait status.
  static int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  fs::path temp() const { return tmp_.path() / "t"; }
  // Nothing of a browser runs and the temporary folder is empty, once what was ending has ended.
  void expect_nothing_left() {
    EXPECT_TRUE(qb::testing::poll_until([&] { return processes_under(temp()).empty(); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(processes_under(temp()));
    EXPECT_EQ(entries_of(temp()), std::vector<std::string>{});
  }

  TempDir home_;
  TempDir tmp_;
  FakeLlm pages_{json{{"routes",
                       {{"/page.html", json::array({{{"headers", {{"content-type", "text/html"}}},
                                                     {"body", "<title>Greeting</title><h1 id=hello>Hello</h1>"}}})}}}}};
  std::unique_ptr<FakeLlm> model_;
};

TEST_F(WebTestLeftovers, ARunThatEndsOrFailsLeavesNothing) {
  // One that passes, one that fails at its check.
  for (const char* text : {"Hello", "Goodbye"}) {
    SCOPED_TRACE(text);
    write_config({{"command", "assertText"}, {"target", "id=hello"}, {"value", text}});
    const int status = wait_for(start_qb());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), std::string_view(text) == "Hello" ? 0 : 1);
    expect_nothing_left();
  }
}

TEST_F(WebTestLeftovers, SigtermOrSigintInTheMiddleEndsTheBrowserAndRemovesItsFolders) {
  write_config({{"command", "pause"}, {"target", "60000"}, {"value", ""}});
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const size_t asked = page_asked();
    const pid_t qb = start_qb();
    ASSERT_TRUE(qb::testing::poll_until([&] { return page_asked() > asked; }, std::chrono::seconds(60)));
    ASSERT_FALSE(processes_under(temp()).empty());  // the browser runs now
    ::kill(qb, signal);
    const int status = wait_for(qb);
    // Ended as the signal ends a program, not as a run that finished.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal);
    expect_nothing_left();
  }
}

TEST_F(WebTestLeftovers, ARunKilledOutrightIsClearedByTheNextRun) {
  write_config({{"command", "pause"}, {"target", "60000"}, {"value", ""}});
  const pid_t qb = start_qb();
  ASSERT_TRUE(qb::testing::poll_until([&] { return page_asked() > 0; }, std::chrono::seconds(60)));
  ::kill(qb, SIGKILL);
  wait_for(qb);
  // The browser outlives a program killed outright, in the folder named after that program.
  EXPECT_FALSE(processes_under(temp()).empty());
  ASSERT_EQ(entries_of(temp()).size(), 1u);
  EXPECT_TRUE(entries_of(temp())[0].starts_with("qb-browser-" + std::to_string(qb) + "-"));
  // A folder of that naming whose owner still runs, and one of another naming, stay.
  std::string owner = core::webtest::driver_mark_of(::getpid());  // "{pid}:{start time}"
  std::replace(owner.begin(), owner.end(), ':', '-');
  const fs::path alive = temp() / ("qb-browser-" + owner + "-abcdef");
  fs::create_directory(alive);
  fs::create_directory(temp() / "qb-browser-other");

  write_config({{"command", "assertText"}, {"target", "id=hello"}, {"value", "Hello"}});
  const int status = wait_for(start_qb());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(qb::testing::poll_until([&] { return processes_under(temp()).empty(); }, std::chrono::seconds(10)));
  std::vector<std::string> left = entries_of(temp());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{alive.filename().string(), "qb-browser-other"}));
}

}  // namespace
}  // namespace qb::cli
