// The compatibility suite: for every supported command a passing and a failing test on a
// loopback page, run in a real chromium, each giving the outcome and message it must give.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/webtest/capabilities.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/microbrowser.hpp"
#include "core/webtest/runner/run_test.hpp"
#include "core/webtest/chrome.hpp"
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

TEST(SideCompat, EveryCommandPassesAndFailsAsItShould) {
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  qb::testing::TempDir home;
  qb::testing::ScopedEnv env;
  env.set("QUILLBARROW_HOME", home.path().string());
  qb::testing::LoopbackPages pages(compat_folder());
  ASSERT_TRUE(pages.serving());

  SideProject project = read_side_file(compat_folder() / "compat.side");
  Json expected = Json::parse(qb::testing::read_file(compat_folder() / "expected.json"));
  ASSERT_EQ(project.tests.size(), expected.size());

  LocalDriver driver = start_chromedriver();
  Json caps = chrome_capabilities(TestConfig{}, "chrome", false, false);
  qb::testing::add_test_browser_flags(caps, home / "profile");
  WdSession session = new_webdriver_session(caps, driver.url);

  for (const SideTest& test : project.tests) {
    SCOPED_TRACE(test.name);
    if (!expected.contains(test.name)) {
      ADD_FAILURE() << "no expectation";
      continue;
    }
    const Json& want = expected[test.name];
    RunnerContext context = new_runner_context(session, pages.base() + "/", std::chrono::seconds(1),
                                               home / "shots" / test.id);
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
  end_session(session);
}

}  // namespace
}  // namespace qb::core::webtest::runner
