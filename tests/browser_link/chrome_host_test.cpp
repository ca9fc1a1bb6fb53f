// Real Chromium starts our host for the test extension, through the manifest that
// `qb browser-link install` writes into the profile; an extension of another id is refused.
// The browser, its driver and the host run in a network namespace of their own (the relay takes
// 127.0.0.1:3340 there): the test runs itself again inside it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "browser_link/tunnel_host.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/webdriver.hpp"
#include "platform/proc/child_process.hpp"
#include "testing/netns.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::browser_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInnerMark = "QB_TEST_CHROME_INNER";
// Another extension: the test extension's files under another fixed key, which gives this id.
constexpr const char* kStrangerKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA021ekHCXSbJWVgSkExUp7X/smg9HbSFehlu4Qf1PUKoXLxhb45kOan1P3/8doahR9jaRfGWPiO"
    "ZcLL6cyxGJT1dZ3mCN0MxHl8baOun6Q9fDcInMvUKNNb4A7hj0PN8SsptQwE33y9zsfmn8K66ykeOUBkeuKjhJnkm2qx9hTf9yvdo/Qa/I/cU3sLEc5NQH"
    "KZyavuFiaYoQvyqVHwTHXpBupOf5UXZMFaojkgRknkEGh1EVzZbcgXfYA8Fhug7mAnsC5Xu+iKiLsip/SUcuRPniSB6fNFQs/Dsy9AEJeTfMZLlUZw1zp"
    "KkFVjzZ25fH7dL3Qw79+FTpBXNXPimw/QIDAQAB";
constexpr const char* kStrangerId = "dhmcjkmbaeimefgecplchpnjpnliefdm";

// Runs script in the page and gives its result.
Json ch_eval(const core::webtest::WdSession& session, const std::string& script) {
  return core::webtest::webdriver_post(session, "/execute/sync", {{"script", script}, {"args", Json::array()}});
}

// The page's log once it holds `needle` (or after 30 s).
std::string ch_log_with(const core::webtest::WdSession& session, const std::string& needle) {
  std::string log;
  // The caller compares the log it gets.
  (void)qb::testing::poll_until(
      [&] {
        log = ch_eval(session, "return logText();").get<std::string>();
        return log.find(needle) != std::string::npos;
      },
      30s, 50ms);
  return log;
}

void ch_open(const core::webtest::WdSession& session, const std::string& id) {
  core::webtest::webdriver_post(session, "/url", {{"url", "chrome-extension://" + id + "/page.html"}});
}

void chrome_host_scenario() {
  qb::testing::TempDir home, data;
  fs::path profile = home / ".config/chromium";
  fs::create_directories(profile);
  qb::testing::ProcessOptions install;
  install.env["HOME"] = home.path().string();
  install.env["QUILLBARROW_CHROME_NMH_DIR"] = std::nullopt;
  auto r = qb::testing::run_qb({"browser-link", "install"}, data.path(), install);
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path manifest = profile / "NativeMessagingHosts/com.quillbarrow.browser_link.json";
  ASSERT_TRUE(fs::exists(manifest)) << r.out;
  // The host's own check is what refuses the other extension: Chrome is told to let it through.
  Json allowing = Json::parse(qb::testing::read_file(manifest));
  allowing["allowed_origins"].push_back(std::string("chrome-extension://") + kStrangerId + "/");
  qb::testing::write_file(manifest, allowing.dump(2) + "\n");

  // ssh stand-in: comes up at once and records the host that started it.
  fs::path ssh = home / "ssh";
  qb::testing::write_file(ssh, "#!/bin/sh\necho $PPID > " + (home / "host.pid").string() +
                                   "\necho 'debug1: remote forward success for: listen 127.0.0.1:3340' >&2\n"
                                   "exec sleep 600\n");
  ::chmod(ssh.c_str(), 0755);

  SpawnOptions driver;
  driver.argv = {"chromedriver", "--port=9655"};
  driver.env = {{"HOME", home.path().string()}, {"QUILLBARROW_SSH", ssh.string()}};
  driver.discard_stderr = true;
  ChildProcess chromedriver = ChildProcess::spawn(driver);
  struct Reap {
    ChildProcess& child;
    ~Reap() {
      core::webtest::kill_process_tree(child.pid());
      child.wait();
    }
  } reap{chromedriver};

  fs::path extension = qb::testing::source_dir() / "tests/browser_link/extension";
  fs::path stranger = home / "stranger";
  fs::copy(extension, stranger);
  Json stranger_manifest = Json::parse(qb::testing::read_file(stranger / "manifest.json"));
  stranger_manifest["key"] = kStrangerKey;
  qb::testing::write_file(stranger / "manifest.json", stranger_manifest.dump(2));
  Json capabilities = {
      {"browserName", "chrome"},
      {"goog:chromeOptions",
       {{"binary", "/usr/bin/chromium"},
        {"args", {"--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile.string(),
                  "--load-extension=" + extension.string() + "," + stranger.string()}},
        {"excludeSwitches", {"disable-extensions"}}}}};
  std::optional<core::webtest::WdSession> session;
  std::string why;
  // Without a session the refusal shows below.
  (void)qb::testing::poll_until(
      [&] {
        try {
          session = core::webtest::new_webdriver_session(capabilities, "http://127.0.0.1:9655");
        } catch (const Error& e) {
          why = e.chain_text();
        }
        return session.has_value();
      },
      10s, 100ms);
  if (!session) FAIL() << why;

  // Our extension: Chrome starts the host, which answers start and stop.
  ch_open(*session, std::string(browser_link_extension_id()));
  ch_eval(*session, "connect(); send({type: 'start', host: ' h '}); return 0;");
  std::string up = "{\"host\":\"h\",\"state\":\"connecting\",\"type\":\"status\"}\n"
                   "{\"host\":\"h\",\"state\":\"up\",\"type\":\"status\"}\n";
  EXPECT_EQ(ch_log_with(*session, "\"up\""), up);
  ch_eval(*session, "send({type: 'stop'}); return 0;");
  EXPECT_EQ(ch_log_with(*session, "off"), up + "{\"host\":\"\",\"state\":\"off\",\"type\":\"status\"}\n");
  // Closing the port closes the host's input: it ends.
  pid_t host_pid = std::stoi(qb::testing::read_file(home / "host.pid"));
  ch_eval(*session, "disconnect(); return 0;");
  EXPECT_TRUE(qb::testing::poll_until([&] { return ::kill(host_pid, 0) != 0; }, 10s))
      << "the host still runs after the extension let it go";

  // Another extension: refused by the host, which ends.
  ch_open(*session, kStrangerId);
  ch_eval(*session, "connect(); return 0;");
  std::string refused = ch_log_with(*session, "disconnected");
  EXPECT_EQ(refused.substr(0, refused.find('\n') + 1),
            "{\"error\":\"unknown extension\",\"host\":\"\",\"state\":\"error\",\"type\":\"status\"}\n");
  EXPECT_NE(refused.find("\ndisconnected"), std::string::npos) << refused;
  core::webtest::end_session(*session);
}

TEST(ChromeHost, ExtensionStartsTheHostThroughTheInstalledManifest) {
  if (std::getenv(kInnerMark)) {
    chrome_host_scenario();
    return;
  }
  if (!core::webtest::find_on_path("chromedriver") || !fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium and chromedriver are not installed";
  qb::testing::NetNamespaces nets;
  std::string why;
  auto ns = nets.try_add("qbchrome", why);
  if (!ns) GTEST_SKIP() << "cannot make network namespaces: " << why;
  auto argv = qb::testing::NetNamespaces::exec_in(*ns);
  argv.insert(argv.end(), {fs::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=ChromeHost.ExtensionStartsTheHostThroughTheInstalledManifest"});
  qb::testing::ProcessOptions options;
  options.env[kInnerMark] = "1";
  options.timeout_seconds = 240;
  auto r = qb::testing::run_process(argv, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qb::browser_link
