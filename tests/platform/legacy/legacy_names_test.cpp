// Legacy environment names and protocol names.
#include "platform/legacy/legacy_names.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/testing.hpp"

namespace qb {
namespace {

TEST(LegacyEnv, NameRule) {
  EXPECT_EQ(app_env_name("WM_MEMORY_HOME"), "QB_MEMORY_HOME");
  EXPECT_EQ(app_env_name("WENDLEMOOR_HOME"), "QUILLBARROW_HOME");
  EXPECT_FALSE(app_env_name("WM_"));
  EXPECT_FALSE(app_env_name("WENDLEMOOR_"));
  EXPECT_FALSE(app_env_name("wm_x"));
  EXPECT_FALSE(app_env_name("PATH"));
}

TEST(LegacyEnv, KeysOfAnObject) {
  EXPECT_EQ(legacy_env_keys(Json{{"PATH", "/bin"}, {"WM_A", "1"}, {"WENDLEMOOR_B", "2"}, {"QB_TEAM_ID", "3"}}),
            (std::vector<std::string>{"WENDLEMOOR_B", "WM_A"}));
  EXPECT_TRUE(legacy_env_keys(Json::array({"WM_A"})).empty());
}

TEST(LegacyEnv, CopiesSortedAndNeverOverrides) {
  setenv("WM_ZZ_TEST", "z", 1);
  setenv("WM_AA_TEST", "a", 1);
  setenv("WM_SET_TEST", "legacy", 1);
  setenv("QB_SET_TEST", "", 1);  // set but empty: still wins
  setenv("wm_lower_test", "x", 1);
  unsetenv("QB_ZZ_TEST");
  unsetenv("QB_AA_TEST");
  auto pairs = legacy_env_pairs();
  std::vector<std::string> names;
  for (const auto& [name, value] : pairs)
    if (name.find("_TEST") != std::string::npos || name.find("_test") != std::string::npos) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"QB_AA_TEST", "QB_ZZ_TEST"}));
  migrate_legacy_env();
  EXPECT_STREQ(getenv("QB_AA_TEST"), "a");
  EXPECT_STREQ(getenv("QB_SET_TEST"), "");
  EXPECT_STREQ(getenv("WM_AA_TEST"), "a");  // the legacy name stays
  EXPECT_EQ(getenv("qb_lower_test"), nullptr);
}

TEST(HomeFallback, Table) {
  struct Case {
    const char* home;
    const char* profile;
    const char* expected;  // nullptr: unset
  } cases[] = {
      {"/h", "/p", "/h"}, {nullptr, "/p", "/p"}, {"", "/p", "/p"}, {nullptr, nullptr, nullptr}, {nullptr, "", ""},
  };
  std::string saved = getenv("HOME") ? getenv("HOME") : "";
  for (const auto& c : cases) {
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    c.profile ? setenv("USERPROFILE", c.profile, 1) : unsetenv("USERPROFILE");
    home_fallback();
    const char* got = getenv("HOME");
    if (c.expected) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  setenv("HOME", saved.c_str(), 1);
  unsetenv("USERPROFILE");
}

TEST(LegacyAlpn, Table) {
  EXPECT_EQ(legacy_alpn("quillbarrow/team/1"), "wendlemoor/team/1");
  EXPECT_EQ(legacy_alpn("quillbarrow/session/1"), "wendlemoor/session/1");
  for (const char* none : {"quillbarrow/agent/1", "quillbarrow/browser/1", "wendlemoor/team/1", "quillbarrow/team/2",
                           "quillbarrow/team/1x"})
    EXPECT_FALSE(legacy_alpn(none).has_value()) << none;
}

}  // namespace
}  // namespace qb
