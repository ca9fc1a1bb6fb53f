// The compatibility suite: for every supported command a passing and a failing test on a
// loopback page, run in a real chromium, each giving the outcome and message it must give.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/webtest/capabilities.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/microbrowser.hpp"
#include "core/webtest/runner/run_test.hpp"
#include "testing/forwarding_link.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest::runner {
namespace {

namespace fs = std::filesystem;

fs::path compat_folder() { return qb::testing::source_dir() / "tests" / "data" / "side_compat"; }

std::string replace_base(std::string text, const std::string& base) {
  if (size_t at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, base);
  return text;
}

// Runs every test of the suite in `session` and compares each outcome with its expectation; a
// case may give `road` ("link") the fields that differ on that road.
void run_compat_suite(const WdSession& session, const SideProject& project, const Json& expected,
                      const qb::testing::LoopbackPages& pages, const fs::path& home, const std::string& road) {
  for (const SideTest& test : project.tests) {
    SCOPED_TRACE(test.name);
    if (!expected.contains(test.name)) {
      ADD_FAILURE() << "no expectation";
      continue;
    }
    Json want = expected[test.name];
    if (want.contains(road)) want.update(want[road]);
    RunnerContext context = new_runner_context(session, pages.base() + "/", std::chrono::seconds(1),
                                               home / "shots" / road / test.id);
    RunOutcome outcome = run_side_test(std::move(context), test);
    EXPECT_EQ(outcome.passed, want["passed"].get<bool>());
    const StepResult* failed = nullptr;
    for (const StepResult& s : outcome.steps) {
      if (!s.ok && !failed) failed = &s;
    }
    if (want.contains("failed_step")) {
      if (!failed || !failed->error) {
        ADD_FAILURE() << "no step failed";
        continue;
      }
      EXPECT_EQ(failed->index, want["failed_step"].get<uint64_t>());
      if (want.contains("error")) {
        EXPECT_EQ(*failed->error, want["error"].get<std::string>());
      }
      if (want.contains("error_starts")) {
        EXPECT_TRUE(failed->error->starts_with(want["error_starts"].get<std::string>())) << *failed->error;
      }
    } else if (failed) {
      ADD_FAILURE() << "step " << failed->index << " failed: " << failed->error.value_or("");
    }
    if (want.contains("log")) {
      EXPECT_EQ(Json(outcome.log), want["log"]);
    }
    if (want.contains("console_error")) {
      EXPECT_NE(std::find(outcome.console_errors.begin(), outcome.console_errors.end(),
                          want["console_error"].get<std::string>()),
                outcome.console_errors.end())
          << Json(outcome.console_errors).dump();
    }
    if (want.contains("network_failure")) {
      std::string failure = replace_base(want["network_failure"].get<std::string>(), pages.base());
      EXPECT_NE(std::find(outcome.network_failures.begin(), outcome.network_failures.end(), failure),
                outcome.network_failures.end())
          << Json(outcome.network_failures).dump();
    }
    // The final shot always; a failure shot first when a step failed.
    if (outcome.screenshots.empty()) {
      ADD_FAILURE() << "no screenshots";
      continue;
    }
    EXPECT_EQ(fs::path(outcome.screenshots.back()).filename(), "final.png");
    if (failed) {
      EXPECT_EQ(fs::path(outcome.screenshots.front()).filename(), fmt::format("step-{}-failed.png", failed->index));
    }
  }
}

// One chromium and the suite's pages for each test.
class SideCompat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
    env_.set("QUILLBARROW_HOME", home_.path().string());
    ASSERT_TRUE(pages_.serving());
    project_ = read_side_file(compat_folder() / "compat.side");
    expected_ = Json::parse(qb::testing::read_file(compat_folder() / "expected.json"));
    ASSERT_EQ(project_.tests.size(), expected_.size());
    driver_ = start_chromedriver();
    Json caps = chrome_capabilities(TestConfig{}, "chrome", false, false);
    qb::testing::add_test_browser_flags(caps, home_ / "profile");
    session_ = new_webdriver_session(caps, driver_.url);
  }
  void TearDown() override {
    if (!session_.session_id.empty()) end_session(session_);
  }
  const SideTest& named(const std::string& name) {
    for (const SideTest& t : project_.tests) {
      if (t.name == name) return t;
    }
    throw Error("no test " + name);
  }

  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
  qb::testing::LoopbackPages pages_{compat_folder()};
  SideProject project_;
  Json expected_;
  LocalDriver driver_;
  WdSession session_;
};

TEST_F(SideCompat, EveryCommandPassesAndFailsAsItShould) {
  run_compat_suite(session_, project_, expected_, pages_, home_.path(), "driver");
}

TEST_F(SideCompat, TheSameSuiteOverTheBrowserLink) {
  auto link = std::make_shared<qb::testing::ForwardingLink>(session_);
  run_compat_suite(extension_session(link), project_, expected_, pages_, home_.path(), "link");
  // The browser side follows every run, without frames and without the run id.
  ASSERT_FALSE(link->events.empty());
  EXPECT_EQ(link->events.front()["type"], "run_start");
  for (const Json& e : link->events) {
    EXPECT_NE(e["type"], "frame");
    EXPECT_FALSE(e.contains("run_id"));
  }
}

TEST_F(SideCompat, AClosedLinkStopsAFailedVerifyAndEndsAPause) {
  auto link = std::make_shared<qb::testing::ForwardingLink>(session_);
  link->close("Chrome closed the tab");
  WdSession session = extension_session(link);
  RunOutcome verify = run_side_test(
      new_runner_context(session, pages_.base(), std::chrono::seconds(1), home_ / "closed"), named("verifyText fails"));
  ASSERT_EQ(verify.steps.size(), 2u);  // the echo after the failed verify never ran
  EXPECT_FALSE(verify.passed);

  SideTest pause;
  pause.commands = {SideCommand{.command = "pause", .target = "60000"}};
  auto started = std::chrono::steady_clock::now();
  RunOutcome paused = run_side_test(new_runner_context(session, pages_.base(), std::chrono::seconds(1), home_ / "p"), pause);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(paused.steps.size(), 1u);
  EXPECT_EQ(paused.steps[0].error, "Chrome closed the tab");
}

}  // namespace
}  // namespace qb::core::webtest::runner
