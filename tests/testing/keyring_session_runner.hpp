// Keyring tests need a real Secret Service. The parent test starts a child run of this same
// test program inside a private D-Bus session with a gnome-keyring-daemon unlocked in a
// temporary HOME; the tests that need the keyring run only in that child.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "testing/testing.hpp"

namespace qb::testing {

inline constexpr const char* kKeyringSessionEnv = "QB_TEST_KEYRING_SESSION";

// Whether this process is the child run inside the keyring session.
inline bool in_keyring_session() { return std::getenv(kKeyringSessionEnv) != nullptr; }

// Runs the tests matching `filter` as a child of this test program in a fresh keyring session
// and expects them to pass. Sets `skipped` with a reason when the daemon cannot start here.
inline void run_in_keyring_session(const std::string& filter, std::string& skipped) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
    if (run_process({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      skipped = std::string(tool) + " is not installed";
      return;
    }
  }
  TempDir home;
  std::filesystem::path runtime = home / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ProcessOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"ANTHROPIC_API_KEY", std::nullopt},
                 {kKeyringSessionEnv, "1"}};
  options.timeout_seconds = 120;
  // The daemon runs in the foreground as this script's child, so the script can stop it by
  // its id when the tests are done. Status 77 means it never took its name on the bus.
  const std::string script =
      "printf test-password | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
      "daemon=$!\n"
      "tries=0\n"
      "until dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do\n"
      "  tries=$((tries + 1))\n"
      "  if [ $tries -gt 200 ] || ! kill -0 $daemon 2>/dev/null; then kill $daemon 2>/dev/null; exit 77; fi\n"
      "  sleep 0.05\n"
      "done\n"
      "\"$0\" --gtest_filter=\"$1\"\n"
      "status=$?\n"
      "kill $daemon\n"
      "wait $daemon\n"
      "exit $status\n";
  auto result = run_process({"dbus-run-session", "--", "sh", "-c", script, self, filter}, options);
  if (result.status == 77) {
    skipped = "gnome-keyring-daemon could not start: " + result.err;
    return;
  }
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out;
  // The child must have run its tests, not skipped them all or matched none.
  EXPECT_EQ(result.out.find("[  SKIPPED ]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[       OK ] "), std::string::npos) << result.out;
}

}  // namespace qb::testing

// Opens a test body that runs only inside the keyring session.
#define QB_KEYRING_SESSION_ONLY()                                                     \
  if (!::qb::testing::in_keyring_session())                                           \
  GTEST_SKIP() << "runs in the keyring session started by its *InKeyringSession test"

// The parent test that runs the `filter` tests in the session.
#define QB_RUN_IN_KEYRING_SESSION(filter)                                              \
  do {                                                                                \
    if (::qb::testing::in_keyring_session()) GTEST_SKIP() << "already in the session"; \
    std::string skipped;                                                              \
    ::qb::testing::run_in_keyring_session(filter, skipped);                           \
    if (!skipped.empty()) GTEST_SKIP() << skipped;                                    \
  } while (0)
