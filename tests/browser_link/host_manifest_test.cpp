// The host manifest and `qb browser-link install`: the file's exact bytes, the folders it goes
// to, and leaving an unchanged file alone.
#include "browser_link/host_manifest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "browser_link/tunnel_host.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::browser_link {
namespace {

namespace fs = std::filesystem;
using qb::testing::TempDir;

std::string hm_expected(const std::string& path) {
  return "{\n  \"allowed_origins\": [\n    \"chrome-extension://" + std::string(browser_link_extension_id()) +
         "/\"\n  ],\n  \"description\": \"Quillbarrow Browser Link: opens the SSH tunnel for \\\"Over SSH\\\"\",\n"
         "  \"name\": \"com.quillbarrow.browser_link\",\n  \"path\": \"" + path + "\",\n  \"type\": \"stdio\"\n}\n";
}

TEST(HostManifest, WritesEachFolderAndLeavesSameContentAlone) {
  TempDir dir;
  std::vector<fs::path> folders = {dir / "a/b/NativeMessagingHosts", dir / "other"};
  auto written = write_native_host_manifests("/opt/qb/bin/qb", folders);
  ASSERT_EQ(written, (std::vector<fs::path>{folders[0] / "com.quillbarrow.browser_link.json",
                                            folders[1] / "com.quillbarrow.browser_link.json"}));
  for (const auto& file : written) EXPECT_EQ(qb::testing::read_file(file), hm_expected("/opt/qb/bin/qb"));

  // The same program again: nothing is written (the old time stays), the same paths come back.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(written[0], old_time);
  EXPECT_EQ(write_native_host_manifests("/opt/qb/bin/qb", folders), written);
  EXPECT_EQ(fs::last_write_time(written[0]), old_time);
  // The program moved: rewritten.
  EXPECT_EQ(write_native_host_manifests("/home/me/qb", folders), written);
  EXPECT_EQ(qb::testing::read_file(written[0]), hm_expected("/home/me/qb"));
  EXPECT_NE(fs::last_write_time(written[0]), old_time);
}

TEST(HostManifest, PathIsReplacedWhereItIsNoUtf8) {
  Json manifest = native_host_manifest(fs::path("/opt/q\xff" "b/qb"));
  EXPECT_EQ(manifest["path"], "/opt/q\xef\xbf\xbd" "b/qb");
}

TEST(HostManifest, Failures) {
  TempDir dir;
  EXPECT_EQ(qb::testing::error_of([] { write_native_host_manifests("/x/qb", {}); }),
            "no Chrome profile folder found for this user");
  // A file where a folder should be: the first folder is done, the failing one named.
  qb::testing::write_file(dir / "plain", "x");
  std::vector<fs::path> folders = {dir / "ok", dir / "plain/sub", dir / "never"};
  EXPECT_EQ(qb::testing::error_chain_of([&] { write_native_host_manifests("/x/qb", folders); }),
            "creating " + (dir / "plain/sub").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(dir / "ok/com.quillbarrow.browser_link.json"));
  EXPECT_FALSE(fs::exists(dir / "never"));
  // A folder in place of the manifest file: unreadable, so written over, which fails.
  fs::create_directories(dir / "taken/com.quillbarrow.browser_link.json");
  EXPECT_EQ(qb::testing::error_of([&] { write_native_host_manifests("/x/qb", {dir / "taken"}); }),
            "writing " + (dir / "taken/com.quillbarrow.browser_link.json").string());
}

TEST(HostManifest, FoldersFromTheEnvironmentAndTheHomeFolder) {
  TempDir home;
  qb::testing::ScopedEnv env;
  env.set("HOME", home.path().string()).set("QUILLBARROW_CHROME_NMH_DIR", "");
  EXPECT_EQ(native_host_folders(), std::vector<fs::path>{});
  fs::create_directories(home / ".config/chromium");
  EXPECT_EQ(native_host_folders(), (std::vector<fs::path>{home / ".config/chromium/NativeMessagingHosts"}));
  fs::create_directories(home / ".config/google-chrome");
  EXPECT_EQ(native_host_folders(), (std::vector<fs::path>{home / ".config/google-chrome/NativeMessagingHosts",
                                                          home / ".config/chromium/NativeMessagingHosts"}));
  env.set("QUILLBARROW_CHROME_NMH_DIR", (home / "not/yet").string());
  EXPECT_EQ(native_host_folders(), (std::vector<fs::path>{home / "not/yet"}));
}

TEST(BrowserLinkInstall, RegistersTheRunningProgram) {
  TempDir data, home;
  fs::create_directories(home / ".config/chromium");
  qb::testing::ProcessOptions options;
  options.env["HOME"] = home.path().string();
  options.env["QUILLBARROW_CHROME_NMH_DIR"] = std::nullopt;
  fs::path file = home / ".config/chromium/NativeMessagingHosts/com.quillbarrow.browser_link.json";
  for (int round = 0; round < 2; ++round) {
    auto r = qb::testing::run_qb({"browser-link", "install"}, data.path(), options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Registered with Chrome: " + file.string() +
                         "\nReload Browser Link in chrome://extensions, then use Over SSH → Connect.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(qb::testing::read_file(file), hm_expected(fs::canonical(qb::testing::qb_path()).string()));

  fs::remove_all(home / ".config");
  auto none = qb::testing::run_qb({"browser-link", "install"}, data.path(), options);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: no Chrome profile folder found for this user\n");
}

}  // namespace
}  // namespace qb::browser_link
