// The Anthropic API key: the environment first, then the keyring entry, then the entry of the
// former name (copied forward). Keyring cases run against a real Secret Service.
#include <gtest/gtest.h>

#include "core/api_key.hpp"
#include "platform/error.hpp"
#include "platform/keyring/keyring.hpp"
#include "testing/keyring_session_runner.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace {

using qb::KeyringEntry;
using qb::core::delete_api_key;
using qb::core::KeySource;
using qb::core::load_api_key;
using qb::core::save_api_key;
using qb::testing::ScopedEnv;

KeyringEntry current() { return KeyringEntry::open("quillbarrow", "anthropic_api_key"); }
KeyringEntry legacy() { return KeyringEntry::open("wendlemoor", "anthropic_api_key"); }

// Each session test starts with both entries empty and ANTHROPIC_API_KEY unset.
class ApiKeySession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qb::testing::in_keyring_session()) GTEST_SKIP() << "runs in the keyring session of ApiKey.RunsInKeyringSession";
    env.set("ANTHROPIC_API_KEY", std::nullopt);
    current().remove();
    legacy().remove();
  }
  ScopedEnv env;
};

TEST(ApiKey, RunsInKeyringSession) { QB_RUN_IN_KEYRING_SESSION("ApiKeySession.*"); }

TEST_F(ApiKeySession, SavedKeyIsTrimmedLoadedAndRemoved) {
  save_api_key("  sk-ant-saved \n");
  EXPECT_EQ(current().read(), "sk-ant-saved");
  auto key = load_api_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "sk-ant-saved");
  EXPECT_EQ(key->source, KeySource::keychain);

  save_api_key("sk-ant-replaced");
  EXPECT_EQ(load_api_key()->key, "sk-ant-replaced");

  EXPECT_TRUE(delete_api_key());
  EXPECT_EQ(load_api_key(), std::nullopt);
  EXPECT_FALSE(delete_api_key());
}

TEST_F(ApiKeySession, EnvironmentVariableComesFirstUnlessBlank) {
  save_api_key("sk-ant-keyring");
  struct Case {
    std::optional<std::string> env;
    std::string key;
    KeySource source;
  };
  const Case cases[] = {
      {"sk-ant-env\n", "sk-ant-env", KeySource::environment},
      {"  sk-ant-env  ", "sk-ant-env", KeySource::environment},
      {" \t\n", "sk-ant-keyring", KeySource::keychain},
      {"", "sk-ant-keyring", KeySource::keychain},
      {std::nullopt, "sk-ant-keyring", KeySource::keychain},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.env.value_or("(unset)"));
    env.set("ANTHROPIC_API_KEY", row.env);
    auto key = load_api_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key, row.key);
    EXPECT_EQ(key->source, row.source);
  }
}

TEST_F(ApiKeySession, LegacyKeyIsCopiedForwardAndKeptUntilRemoved) {
  legacy().write("sk-ant-legacy");
  auto key = load_api_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "sk-ant-legacy");
  EXPECT_EQ(key->source, KeySource::keychain);
  EXPECT_EQ(current().read(), "sk-ant-legacy");
  EXPECT_EQ(legacy().read(), "sk-ant-legacy");

  // Later loads use the current entry: a new legacy value no longer matters.
  legacy().write("sk-ant-legacy-changed");
  EXPECT_EQ(load_api_key()->key, "sk-ant-legacy");

  EXPECT_TRUE(delete_api_key());
  EXPECT_EQ(current().read(), std::nullopt);
  EXPECT_EQ(legacy().read(), std::nullopt);
  EXPECT_EQ(load_api_key(), std::nullopt);
}

TEST_F(ApiKeySession, RemovingOnlyTheLegacyKeyCountsAsRemoved) {
  legacy().write("sk-ant-legacy");
  EXPECT_TRUE(delete_api_key());
  EXPECT_EQ(legacy().read(), std::nullopt);
  EXPECT_FALSE(delete_api_key());
}

// Without a session bus there is no keyring: loading finds no key, and saving refuses and
// says how to give the key instead, since it is never stored anywhere else.
class ApiKeyWithoutKeyring : public ::testing::Test {
 protected:
  ApiKeyWithoutKeyring() {
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    env.set("ANTHROPIC_API_KEY", std::nullopt);
  }
  qb::testing::TempDir runtime;  // holds no bus socket
  ScopedEnv env;
};

TEST_F(ApiKeyWithoutKeyring, LoadingFindsOnlyTheEnvironment) {
  EXPECT_EQ(load_api_key(), std::nullopt);
  env.set("ANTHROPIC_API_KEY", " sk-ant-env\n");
  auto key = load_api_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "sk-ant-env");
  EXPECT_EQ(key->source, KeySource::environment);
}

TEST_F(ApiKeyWithoutKeyring, SavingAndRemovingFailNamingTheAlternative) {
  try {
    save_api_key("sk-ant-secret-value");
    ADD_FAILURE() << "saved without a keyring";
  } catch (const qb::Error& e) {
    EXPECT_EQ(e.message(), "opening the desktop keyring");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0].rfind("no keyring is available", 0), 0u) << e.causes()[0];
    EXPECT_NE(e.causes()[0].find("ANTHROPIC_API_KEY"), std::string::npos) << e.causes()[0];
    EXPECT_EQ(qb::error_report(e).find("sk-ant-secret-value"), std::string::npos);
  }
  try {
    delete_api_key();
    ADD_FAILURE() << "removed without a keyring";
  } catch (const qb::Error& e) {
    EXPECT_EQ(e.message(), "opening the desktop keyring");
  }
}

}  // namespace
