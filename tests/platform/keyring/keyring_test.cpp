// The OS keyring layer against a real Secret Service (gnome-keyring in a private session).
#include "platform/keyring/keyring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/keyring_session_runner.hpp"

namespace {

using qb::KeyringEntry;
using qb::KeyringUnavailable;

// The pattern selects by suite name, so it matches the KeyringSession tests and not those of the
// suite Keyring, such as this one.
TEST(Keyring, RunsInKeyringSession) { QB_RUN_IN_KEYRING_SESSION("KeyringSession.*"); }

TEST(KeyringSession, WriteReadReplaceRemove) {
  QB_KEYRING_SESSION_ONLY();
  auto entry = KeyringEntry::open("qb-test-a", "user");
  EXPECT_EQ(entry.read(), std::nullopt);
  // Removing an entry that does not exist is reported as false, not as an error.
  EXPECT_FALSE(entry.remove());

  entry.write("first secret");
  EXPECT_EQ(entry.read(), "first secret");
  entry.write("second: with unicode \xC3\xA9");
  // A second handle with the same names sees the new value, so the secret lives in the service and
  // not in the object.
  EXPECT_EQ(KeyringEntry::open("qb-test-a", "user").read(), "second: with unicode \xC3\xA9");

  EXPECT_TRUE(entry.remove());
  EXPECT_EQ(entry.read(), std::nullopt);
  EXPECT_FALSE(entry.remove());
}

TEST(KeyringSession, EntriesAreKeptApartByServiceAndUser) {
  QB_KEYRING_SESSION_ONLY();
  auto a = KeyringEntry::open("qb-test-b", "one");
  auto same_service = KeyringEntry::open("qb-test-b", "two");
  auto same_user = KeyringEntry::open("qb-test-c", "one");
  a.write("a");
  same_service.write("b");
  EXPECT_EQ(a.read(), "a");
  EXPECT_EQ(same_service.read(), "b");
  // Never written: sharing only the user name with a must not make the value of a visible.
  EXPECT_EQ(same_user.read(), std::nullopt);
  EXPECT_TRUE(a.remove());
  EXPECT_EQ(same_service.read(), "b");
  EXPECT_TRUE(same_service.remove());
}

TEST(KeyringSession, SecretIsNotWrittenToAnyFileInTheClear) {
  QB_KEYRING_SESSION_ONLY();
  const std::string secret = "qb-unmistakable-secret-7f3a9c";
  KeyringEntry::open("qb-test-d", "user").write(secret);
  // The daemon keeps its keyrings under HOME; none of its files may hold the plain text.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const auto& item : std::filesystem::recursive_directory_iterator(home)) {
    if (!item.is_regular_file()) continue;
    EXPECT_EQ(qb::testing::read_file(item.path()).find(secret), std::string::npos) << item.path();
  }
  // True here proves that the secret was stored while the files were searched.
  EXPECT_TRUE(KeyringEntry::open("qb-test-d", "user").remove());
}

TEST(Keyring, WithoutSessionBusSaysNoKeyringIsAvailable) {
  qb::testing::TempDir runtime;  // no "bus" socket in it
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copies are taken because changing the environment may invalidate the pointers from getenv;
  // afterwards those are only tested for null.
  std::string bus = saved_bus ? saved_bus : "";
  std::string run = saved_runtime ? saved_runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  try {
    KeyringEntry::open("qb-test-e", "user");
    // ADD_FAILURE does not leave the test, so the environment below is still restored.
    ADD_FAILURE() << "opened a keyring without a session bus";
  } catch (const KeyringUnavailable& e) {
    EXPECT_EQ(e.message().rfind("no keyring is available", 0), 0u) << e.message();
  }
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  // A variable that was unset before must be removed again, not left pointing at the temporary
  // folder.
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
