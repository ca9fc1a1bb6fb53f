// The set-up checks with stand-in claude, kiro-cli and docker programs on the search path
// (versions, failures, hangs), the graph probe's wait, and the installer fetched over loopback
// HTTPS with a checked certificate.
#include "desktop/setup_status.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "desktop/launcher.hpp"
#include "testing/errors.hpp"
#include "testing/line_process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SetupStatusTest : public ::testing::Test {
 protected:
  SetupStatusTest() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    for (const char* name : {"QB_MEMORY_HOME", "QB_MEMORY_ENV", "QB_AGENT_MEMORY_GRAPH", "GRAPHITI_MCP_URL"})
      env.set(name, std::nullopt);
    fs::create_directories(bin);
  }
  // `name` on the search path, running the stand-in `fake` of tests/fakes.
  void install(const std::string& name, const std::string& fake) {
    fs::create_symlink(testing::source_dir() / "tests" / "fakes" / fake, bin / name);
  }
  std::string search_path() const { return bin.string() + ":/usr/bin:/bin"; }

  testing::TempDir dir;
  fs::path bin = dir / "bin";
  testing::ScopedEnv env;
};

TEST(SetupStatusText, FirstOutputLine) {
  struct Case {
    std::string output, line;
  } cases[] = {{"", ""}, {"  2.1.0 (Claude Code)\r\nmore\n", "2.1.0 (Claude Code)"}, {"one", "one"},
               {"\nsecond\n", ""}, {"v\xff" "1\n", "v\xEF\xBF\xBD" "1"}};
  for (const auto& c : cases) EXPECT_EQ(first_output_line(c.output), c.line) << c.output;
}

TEST_F(SetupStatusTest, ToolsThatAnswer) {
  install("claude", "agent_cli");
  install("kiro-cli", "agent_cli");
  install("docker", "docker");
  env.set("FAKE_CLAUDE_VERSION", "2.1.0 (Claude Code)").set("FAKE_KIRO_CLI_VERSION", "kiro-cli 1.4.2");
  Json status = collect_setup_status(std::nullopt, search_path());
  EXPECT_EQ(status.at("claude"), Json({{"found", true},
                                       {"path", (bin / "claude").string()},
                                       {"version", "2.1.0 (Claude Code)"},
                                       {"timed_out", false},
                                       {"installer", ""}}));
  EXPECT_EQ(status.at("kiro"), Json({{"found", true},
                                     {"path", (bin / "kiro-cli").string()},
                                     {"version", "kiro-cli 1.4.2"},
                                     {"timed_out", false},
                                     {"signed_in", true}}));
  EXPECT_EQ(status.at("docker"),
            Json({{"found", true}, {"path", (bin / "docker").string()}, {"running", true}, {"timed_out", false}}));
  EXPECT_EQ(status.at("memory_graph"), Json({{"up", false}, {"off", true}}));
  const Json& os = status.at("macos");
  EXPECT_EQ(os.at("supported"), true);
  EXPECT_EQ(os.at("minimum"), 10);
  EXPECT_NE(os.at("version").get<std::string>().find("(kernel "), std::string::npos);
  EXPECT_EQ(status.size(), 7u);
}

TEST_F(SetupStatusTest, FailuresAndMissingToolsAreData) {
  Json missing = collect_setup_status(std::nullopt, bin.string());
  EXPECT_EQ(missing.at("claude"), Json({{"found", false}, {"installer", ""}}));
  EXPECT_EQ(missing.at("kiro"), Json({{"found", false}}));
  EXPECT_EQ(missing.at("docker"), Json({{"found", false}, {"running", false}}));
  EXPECT_EQ(missing.at("chrome"), Json({{"found", false}, {"path", nullptr}}));

  install("claude", "agent_cli");
  install("kiro-cli", "agent_cli");
  install("docker", "docker");
  install("chromium", "agent_cli");
  env.set("FAKE_CLAUDE_VERSION_EXIT", "1").set("FAKE_KIRO_CLI_WHOAMI_EXIT", "1").set("FAKE_DOCKER_EXIT", "1");
  Json status = collect_setup_status(std::nullopt, bin.string());
  // Found, but failing when asked: not missing, and not hanging either.
  EXPECT_EQ(status.at("claude"), Json({{"found", false},
                                       {"path", (bin / "claude").string()},
                                       {"version", nullptr},
                                       {"timed_out", false},
                                       {"installer", ""}}));
  EXPECT_EQ(status.at("kiro").at("signed_in"), false);
  EXPECT_EQ(status.at("kiro").at("found"), true);
  EXPECT_EQ(status.at("docker"),
            Json({{"found", true}, {"path", (bin / "docker").string()}, {"running", false}, {"timed_out", false}}));
  EXPECT_EQ(status.at("chrome"), Json({{"found", true}, {"path", (bin / "chromium").string()}}));
}

TEST_F(SetupStatusTest, ClaudePathReplacesTheSearch) {
  install("claude", "agent_cli");
  EXPECT_EQ(check_claude((dir / "nowhere" / "claude").string(), search_path()),
            Json({{"found", false}, {"installer", ""}}));
  EXPECT_EQ(check_claude("  ", search_path()).at("path"), (bin / "claude").string());
  fs::create_directories(dir / "other");
  fs::create_symlink(testing::source_dir() / "tests" / "fakes" / "agent_cli", dir / "other" / "claude");
  EXPECT_EQ(check_claude((dir / "other" / "claude").string(), search_path()).at("path"),
            (dir / "other" / "claude").string());
}

// Each check on its own, under its key, as the screen asks for them one by one.
TEST_F(SetupStatusTest, OneCheckByItsKey) {
  install("docker", "docker");
  EXPECT_EQ(collect_setup_check("docker", std::nullopt, bin.string()),
            Json({{"docker", {{"found", true}, {"path", (bin / "docker").string()}, {"running", true}, {"timed_out", false}}}}));
  EXPECT_EQ(collect_setup_check("memory_graph", std::nullopt, bin.string()), Json({{"memory_graph", {{"up", false}, {"off", true}}}}));
  for (std::string_view key : kSetupChecks)
    EXPECT_EQ(collect_setup_check(key, std::nullopt, bin.string()).begin().key(), key);
  EXPECT_EQ(testing::error_of([&] { collect_setup_check("printer", std::nullopt, bin.string()); }), "unknown check `printer`");
}

// A claude whose --version never answers is found, and says it timed out: the screen tells it
// from a missing one and from one that fails.
TEST_F(SetupStatusTest, HangingClaudeIsFoundAndTimedOut) {
  install("claude", "agent_cli");
  env.set("FAKE_CLAUDE_HANG", "--version");
  CheckLimits limits;
  limits.version_seconds = 1;
  EXPECT_EQ(check_claude(std::nullopt, search_path(), limits), Json({{"found", false},
                                                                     {"path", (bin / "claude").string()},
                                                                     {"version", nullptr},
                                                                     {"timed_out", true},
                                                                     {"installer", ""}}));
}

// whoami never answering, and leaving a process behind that holds its output: the check still
// ends at its limit (10 seconds; 2 here).
TEST_F(SetupStatusTest, HangingToolEndsAtItsLimit) {
  EXPECT_EQ(CheckLimits{}.version_seconds, 10u);
  install("kiro-cli", "agent_cli");
  env.set("FAKE_KIRO_CLI_HANG", "whoami");
  CheckLimits limits;
  limits.version_seconds = 2;
  auto start = Clock::now();
  Json kiro = check_kiro(search_path(), limits);
  auto took = Clock::now() - start;
  EXPECT_EQ(kiro.at("signed_in"), false);
  EXPECT_EQ(kiro.at("version"), "1.0.0");
  EXPECT_GE(took, std::chrono::milliseconds(1800));
  EXPECT_LT(took, std::chrono::seconds(6));
}

// A graph server that takes the connection and never answers: the screen waits 4 seconds (half a
// second here).
TEST_F(SetupStatusTest, GraphProbeIsWaitedForFourSeconds) {
  EXPECT_EQ(CheckLimits{}.graph, std::chrono::seconds(4));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mcp";
  env.set("QB_AGENT_MEMORY_GRAPH", "on").set("GRAPHITI_MCP_URL", url);

  CheckLimits limits;
  limits.graph = std::chrono::milliseconds(500);
  auto start = Clock::now();
  EXPECT_EQ(check_memory_graph(limits), Json({{"up", false}, {"url", url}}));
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(490));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  ::close(listener);

  env.set("GRAPHITI_MCP_URL", "http://127.0.0.1:1/mcp");
  EXPECT_EQ(check_memory_graph(), Json({{"up", false}, {"url", "http://127.0.0.1:1/mcp"}}));
}

// The qb a shell finds counts when it is the launcher's own file, by whatever path: the hard link
// of an installed prefix found as another name on PATH, a link in ~/.local/bin.
TEST_F(SetupStatusTest, QbOnTheSearchPathWhenItIsTheLaunchersFile) {
  const fs::path prefix = dir / "prefix" / "bin", local = dir / "home" / ".local" / "bin";
  fs::create_directories(prefix);
  fs::create_directories(local);
  testing::write_file(prefix / "quillbarrow", "#!/bin/sh\n");
  fs::permissions(prefix / "quillbarrow", fs::perms(0755));
  fs::create_hard_link(prefix / "quillbarrow", prefix / "qb");
  const std::string launcher = (prefix / "qb").string();
  env.set("PATH", "/usr/bin:/bin");

  EXPECT_EQ(check_qb(bin.string(), launcher),
            Json({{"launcher", launcher}, {"bundled", true}, {"on_path", false}}));
  struct Case {
    std::string search_path;
    bool on_path;
  } cases[] = {
      {prefix.string(), true},                            // the prefix's own folder
      {(dir / "prefix" / "bin" / "").string(), true},     // written with a trailing slash
      {(dir / "prefix" / "." / "bin").string(), true},    // or another path to it
      {bin.string() + ":" + prefix.string(), true},       // after a folder without qb
      {local.string(), false},                            // nothing there yet
  };
  for (const Case& c : cases) EXPECT_EQ(check_qb(c.search_path, launcher).at("on_path"), c.on_path) << c.search_path;

  // Reached through another name: a symbolic link, or a hard link of the program, is the same file.
  fs::create_symlink(launcher, local / "qb");
  EXPECT_EQ(check_qb(local.string(), launcher).at("on_path"), true);
  fs::remove(local / "qb");
  fs::create_hard_link(prefix / "quillbarrow", local / "qb");
  EXPECT_EQ(check_qb(local.string(), launcher).at("on_path"), true);
  // Another qb found first is not this one, even with the launcher's folder later on the path.
  fs::remove(local / "qb");
  testing::write_file(local / "qb", "#!/bin/sh\n");
  fs::permissions(local / "qb", fs::perms(0755));
  EXPECT_EQ(check_qb(local.string() + ":" + prefix.string(), launcher).at("on_path"), false);
  // This process's PATH counts as well as the agents' search path.
  env.set("PATH", prefix.string() + "/:/usr/bin");
  EXPECT_EQ(check_qb(bin.string(), launcher).at("on_path"), true);
  // Without a launcher nothing is on the path.
  EXPECT_EQ(check_qb(prefix.string(), "qb"), Json({{"launcher", "qb"}, {"bundled", false}, {"on_path", false}}));
}

// The install script's server: loopback HTTPS under a test CA, for the name installer.test.
class InstallerServer {
 public:
  InstallerServer() {
    std::string why;
    if (!testing::make_test_certificates(dir_.path(), "server", {"DNS:installer.test"}, &why))
      throw std::runtime_error("openssl failed: " + why);
    fs::create_directories(dir_ / "files");
    server_.emplace(std::vector<std::string>{"/usr/bin/python3",
                                             (testing::source_dir() / "tests/fakes/https_files.py").string(),
                                             (dir_ / "server.pem").string(), (dir_ / "server.key").string(),
                                             (dir_ / "files").string()},
                    std::map<std::string, std::string>{});
    std::string line = server_->until("\n", std::chrono::seconds(20));
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("file server did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  void serve(const std::string& name, const std::string& script) { testing::write_file(dir_ / "files" / name, script); }
  std::string url(const std::string& name) const { return "https://installer.test:" + std::to_string(port_) + "/" + name; }
  HttpClientOptions trusted() const {
    HttpClientOptions options;
    options.extra_ca_file = (dir_ / "ca.pem").string();
    options.host_overrides.push_back({"installer.test", port_, "127.0.0.1"});
    return options;
  }

 private:
  testing::TempDir dir_;
  std::optional<testing::LineProcess> server_;
  uint16_t port_ = 0;
};

TEST(ClaudeInstaller, RunsTheDownloadedScriptAndReportsItsTail) {
  InstallerServer server;
  const std::string path = "/usr/bin:/bin";
  server.serve("install.sh",
               "echo one\necho two\necho\necho three\necho four >&2\necho five\necho '  '\necho six\necho seven\n"
               "printf 'eight\\r\\n\\n\\n'\n");
  // Standard output first, then standard error.
  EXPECT_EQ(install_claude(server.url("install.sh"), path, server.trusted()), "three\nfive\nsix\nseven\neight\nfour");

  server.serve("fails.sh", "echo 'Installing...'\necho 'no space left' >&2\nexit 3\n");
  EXPECT_EQ(testing::error_of([&] { install_claude(server.url("fails.sh"), path, server.trusted()); }),
            "the installer failed (exit code: 3):\nInstalling...\nno space left");

  struct Case {
    std::string url, search_path, error;
    bool trusted;
  } cases[] = {
      {"", path, "this build has no Claude Code installer", true},
      {server.url("missing.sh"), path, "could not download the installer: 404 Not Found", true},
      {"http://installer.test/install.sh", path, "could not download the installer: not an https address", true},
      {server.url("install.sh"), "/nowhere", "the installer could not start: bash is not on the PATH", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::error_of([&] { install_claude(c.url, c.search_path, c.trusted ? server.trusted() : HttpClientOptions{}); }),
              c.error)
        << c.url;
  // Without the test CA the certificate is refused and nothing runs.
  HttpClientOptions untrusted = server.trusted();
  untrusted.extra_ca_file.reset();
  std::string error = testing::error_of([&] { install_claude(server.url("install.sh"), path, untrusted); });
  EXPECT_EQ(error.rfind("could not download the installer: ", 0), 0u) << error;
}

}  // namespace
}  // namespace qb::desktop
