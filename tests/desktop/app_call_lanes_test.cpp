// The real desktop app held to one processor, where its pools are smallest: set-up checks that
// hang on their programs, and a plan that waits on its model, leave the other page calls and the
// control socket's notifications to be answered at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/ui_fixtures.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/fs/fd.hpp"
#include "testing/poll.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// Calls from the page that nobody awaits; each answer, in the order they come, is `tag` in
// window.__answers ("tag failed: …" for an error).
constexpr const char* kPageCall =
    "window.__answers = window.__answers || [];"
    "window.webkit.messageHandlers.qb.postMessage({key: window.__QB_INVOKE_KEY__, cmd: arguments[0], args: arguments[1]})"
    "  .then(() => window.__answers.push(arguments[2]), (e) => window.__answers.push(arguments[2] + ' failed: ' + e));";

class AppOnOneProcessor : public ui_testing::AppWindowUi {
 protected:
  void SetUp() override {
    AppWindowUi::SetUp();
    if (IsSkipped()) return;
    // What this thread starts (the display, the driver, the app and its web process, qb) runs
    // on the first processor it may use, as under `taskset -c`.
    ASSERT_EQ(::sched_getaffinity(0, sizeof before_, &before_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinned_ = true;
    // The programs that hang read a pipe nobody writes to: they end when the test lets go of it,
    // or when the check's time limit kills them.
    ASSERT_EQ(::mkfifo((dir / "hang").c_str(), 0600), 0);
    hold_ = UniqueFd{::open((dir / "hang").c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_TRUE(hold_);
  }
  void TearDown() override {
    AppWindowUi::TearDown();
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }

  // A program that notes its start in dir/started, then hangs until released.
  std::filesystem::path hanging_program(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, "#!/bin/sh\n[ -e '" + (dir / "released").string() + "' ] && exit 0\necho \"$0 $*\" >> '" +
                                  (dir / "started").string() + "'\nexec cat '" + (dir / "hang").string() +
                                  "' > /dev/null\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // The hanging programs end, and those started later end at once.
  void release() {
    testing::write_file(dir / "released", "");
    hold_.reset();
  }
  size_t programs_started() {
    const auto file = dir / "started";
    if (!std::filesystem::exists(file)) return 0;
    const std::string text = testing::read_file(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  void call(const std::string& cmd, const Json& args, const std::string& tag) {
    ui->run(kPageCall, Json::array({cmd, args, tag}));
  }
  Json answers() { return ui->run("return window.__answers;"); }
  // The first `count` answers in name order.
  Json first_answers_sorted(size_t count) {
    std::vector<std::string> names;
    for (const Json& answer : answers()) {
      if (names.size() == count) break;
      names.push_back(answer.get<std::string>());
    }
    std::sort(names.begin(), names.end());
    return Json(names);
  }

  // `qb notify` from inside a session the app does not know, which the app refuses by name.
  testing::ProcessResult notify() {
    testing::ProcessOptions options;
    options.env["CLAUDE_CODE_SESSION_ID"] = "nosuch";
    return testing::run_qb({"notify", "hello"}, dir / "data", options);
  }

  cpu_set_t before_{};
  bool pinned_ = false;
  UniqueFd hold_;
};

TEST_F(AppOnOneProcessor, HangingSetUpChecksLeavePageCallsAndNotificationsAlone) {
  const auto claude = hanging_program(dir / "tools" / "claude");
  hanging_program(dir / "home" / ".local" / "bin" / "kiro-cli");
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));

  // Six set-up checks at once, each hanging on Claude Code's version, then on Kiro's.
  for (int i = 0; i < 6; ++i) call("setup_status", {{"claudePath", claude.string()}}, "set-up");
  ASSERT_TRUE(testing::poll_until([&] { return programs_started() >= 4; }, std::chrono::seconds(30)))
      << programs_started();

  // A page call and a notification are answered while every check still hangs.
  call("api", {{"name", "goals"}, {"args", Json::object()}}, "goals");
  call("session", {{"name", "list"}, {"args", Json::object()}}, "sessions");
  ASSERT_TRUE(app.wait_until("window.__answers.length >= 2", std::chrono::seconds(30))) << answers();
  // The two calls run on lanes of their own, so either may answer first.
  EXPECT_EQ(first_answers_sorted(2), Json({"goals", "sessions"})) << answers();
  EXPECT_EQ(answers().size(), 2u) << answers();
  auto notified = notify();
  EXPECT_EQ(notified.status, 1);
  EXPECT_EQ(notified.err, "Error: not sent: no Quillbarrow session nosuch is running here\n");
  EXPECT_EQ(answers().size(), 2u) << answers();

  // Released, every check is answered, those that waited for a thread too.
  release();
  ASSERT_TRUE(app.wait_until("window.__answers.length === 8", std::chrono::seconds(90))) << answers();
  EXPECT_EQ(first_answers_sorted(2), Json({"goals", "sessions"})) << answers();
  const Json all = answers();
  EXPECT_EQ(Json(std::vector<Json>(all.begin() + 2, all.end())), Json(std::vector<Json>(6, "set-up"))) << all;
}

TEST_F(AppOnOneProcessor, APlanWaitingOnItsModelLeavesOtherCallsAndNotificationsAlone) {
  Json slow = testing::reply(200, {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", "{}"}}}, {"done", true}});
  slow["delay_ms"] = 110000;
  testing::FakeLlm llm(Json{{"routes", {{"/api/chat", Json::array({slow})}}}});
  testing::write_file(dir / "data" / "config.toml",
                      "[llm]\nmode = \"local\"\nollama_host = \"" + llm.url() + "\"\n\n[sync]\nrelay = false\n");
  auto added = testing::run_qb({"add", "A goal to plan"}, dir / "data");
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(added.out.starts_with("Added goal ")) << added.out;
  const std::string goal = added.out.substr(11, added.out.find(' ', 11) - 11);
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));

  call("api", {{"name", "plan_goal"}, {"args", {{"goal_id", goal}}}}, "plan");
  ASSERT_TRUE(testing::poll_until([&] { return !llm.requests().empty(); }, std::chrono::seconds(30)));

  // The plan holds the store while its model thinks, and the core operations after it wait for
  // the store; what needs no store is answered meanwhile.
  for (int i = 0; i < 6; ++i) call("api", {{"name", "goals"}, {"args", Json::object()}}, "goals");
  call("session", {{"name", "list"}, {"args", Json::object()}}, "sessions");
  call("memory_settings", Json::object(), "memory settings");
  ASSERT_TRUE(app.wait_until("window.__answers.length >= 2", std::chrono::seconds(30))) << answers();
  // The two run on lanes of their own, so either may answer first.
  EXPECT_EQ(first_answers_sorted(2), Json({"memory settings", "sessions"})) << answers();
  EXPECT_EQ(answers().size(), 2u) << answers();
  auto notified = notify();
  EXPECT_EQ(notified.status, 1);
  EXPECT_EQ(notified.err, "Error: not sent: no Quillbarrow session nosuch is running here\n");
  EXPECT_EQ(answers().size(), 2u) << answers();
}

}  // namespace
}  // namespace qb::desktop
