// The main of every test suite: the suite runs sealed from the environment of whoever started
// it. The program's own variables (QB_*, QUILLBARROW_*, and the legacy WM_* and WENDLEMOOR_*),
// the agents' folders and keys, and the XDG folders of the caller are cleared, and HOME is a
// fresh folder of this process, removed at the end; so no test reads or writes a developer's
// data folders, and none passes or fails by what they hold. A test that needs a variable sets it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Variables of the test harness itself, kept: QB_TEST_* (a suite marks the child runs of itself
// with them) and the overrides tests/testing and docs/development.md name.
constexpr std::string_view kHarnessPrefix = "QB_TEST_";
constexpr std::array<std::string_view, 4> kHarness = {"QB_SOURCE_DIR", "QB_NODE_MODULES", "QB_UI_SCREENSHOTS",
                                                      "QB_SYNC_VALGRIND"};
// Prefixes of what the program reads from its environment.
constexpr std::array<std::string_view, 4> kOwnPrefixes = {"QB_", "QUILLBARROW_", "WM_", "WENDLEMOOR_"};
// Other variables the program or the agents it starts take a folder, a key or a session from.
constexpr std::array<std::string_view, 13> kOthers = {
    "XDG_CONFIG_HOME",  "XDG_DATA_HOME",      "XDG_STATE_HOME",  "XDG_CACHE_HOME", "XDG_CONFIG_DIRS",
    "XDG_DATA_DIRS",    "CLAUDE_CONFIG_DIR",  "CLAUDE_PROJECT_DIR", "AGY_CONFIG_DIR", "ANTHROPIC_API_KEY",
    "LLM_API_KEY",      "GIT_CONFIG_GLOBAL",  "USERPROFILE"};

bool cleared(std::string_view name) {
  if (name.starts_with(kHarnessPrefix)) return false;
  for (std::string_view kept : kHarness)
    if (name == kept) return false;
  for (std::string_view prefix : kOwnPrefixes)
    if (name.starts_with(prefix)) return true;
  for (std::string_view other : kOthers)
    if (name == other) return true;
  return name.starts_with("CLAUDE_CODE_");
}

std::filesystem::path seal_environment() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (cleared(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());

  std::string home = (std::filesystem::temp_directory_path() / "qb-test-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) {
    std::perror("qb tests: making a HOME of their own");
    std::exit(2);
  }
  ::setenv("HOME", home.c_str(), 1);
  // The converted built-in models are kept for every suite in the build tree, not in the
  // caller's cache: converting them again in each test process would cost seconds each.
  ::setenv("XDG_CACHE_HOME", QB_TEST_CACHE_DIR, 1);
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = seal_environment();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
