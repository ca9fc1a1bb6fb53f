// `qb team cloud` against the memory worker stand-in (tests/fakes/fake_worker.mjs): who a token
// belongs to, the member list, adding and removing members by their admin; and the member token
// typed at a real terminal (a pty that is the command's controlling terminal), where the prompt
// goes to the terminal and nothing typed is echoed.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <regex>

#include "memory/node_fake.hpp"
#include "sync/sync_testing.hpp"
#include "testing/testing.hpp"

extern char** environ;

namespace qb::cli::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One member's device: a data folder of its own whose team cloud settings name the worker.
struct CloudMember : qb::sync::testing::Device {
  explicit CloudMember(const std::string& name) : Device(name) {}
  qb::testing::ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    qb::testing::ProcessOptions o;
    o.timeout_seconds = 60;
    for (const char* var : {"QB_MEMORY_TOKEN", "QB_MEMORY_WORKER_URL", "QB_TEAM_ID", "QB_USER_ID"})
      o.env.emplace(var, std::nullopt);
    o.stdin_text = input;
    return qb(args, o);
  }
  // Points this device at `worker` as `user` with `token` (read from standard input).
  void sign_in(const std::string& worker, const std::string& user, const std::string& token) const {
    auto r = run({"team", "cloud", "set", "--team", "t1", "--user", user, "--worker", worker, "--token-stdin"},
                 token + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  fs::path env_file() const { return home() / "memory" / ".env"; }
};

// The worker paths the stand-in was asked for, in order, with their methods.
std::vector<std::string> cloud_requests(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const json r = json::parse(line);
    out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  }
  return out;
}

// The token shown on add-member's second line.
std::string shown_token(const std::string& out) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("\n  (tok-[0-9a-f]+)\n$"))) << out;
  return m[1].str();
}

class TeamCloudWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::testing::write_file(
        tmp_ / "worker.json",
        json{{"members",
              {{"tok-ann", {{"user", "ann"}, {"team", "t1"}, {"role", "admin"}, {"added_by", "setup"},
                            {"added_at", "2026-01-01T00:00:00Z"}}},
               {"tok-other", {{"user", "zed"}, {"team", "t2"}, {"role", "admin"}}}}},
             {"log", (tmp_ / "requests.log").string()}}
            .dump());
    worker_ = std::make_unique<memory::test::NodeFake>("fake_worker.mjs",
                                                       std::vector<std::string>{(tmp_ / "worker.json").string()});
  }
  std::string worker_url() const { return worker_->url("/"); }

  qb::testing::TempDir tmp_;
  std::unique_ptr<memory::test::NodeFake> worker_;
  CloudMember ann{"ann"}, bob{"bob"};
};

TEST_F(TeamCloudWorker, AnAdminAddsReplacesAndRemovesAMember) {
  // Without settings nothing is asked.
  auto unset = ann.run({"team", "cloud", "whoami"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.err, "Error: QB_MEMORY_WORKER_URL is not set\n");

  ASSERT_NO_FATAL_FAILURE(ann.sign_in(worker_url(), "ann", "tok-ann"));
  auto who = ann.run({"team", "cloud", "whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, "ann in team t1 (admin)\n");

  // The user is normalised as a user id is; the token is shown once.
  auto added = ann.run({"team", "cloud", "add-member", " Bob "});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string first = shown_token(added.out);
  EXPECT_EQ(added.out, "Added bob as member. Their token (shown once; they paste it into Quillbarrow → Settings → "
                       "Team):\n  " + first + "\n");
  ASSERT_NO_FATAL_FAILURE(bob.sign_in(worker_url(), "bob", first));
  EXPECT_EQ(bob.run({"team", "cloud", "whoami"}).out, "bob in team t1 (member)\n");

  // Members of the caller's team only, in the worker's order; the columns padded by characters.
  auto members = bob.run({"team", "cloud", "members"});
  EXPECT_EQ(members.status, 0) << members.err;
  EXPECT_TRUE(std::regex_match(members.out, std::regex("ann                  admin   added by setup 2026-01-01T00:00:00Z\n"
                                                       "bob                  member  added by ann [0-9T:.-]+Z\n")))
      << members.out;

  // A member is no admin: the worker's refusal is the command's error and nothing is printed.
  auto refused = bob.run({"team", "cloud", "add-member", "cat"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("403"), std::string::npos) << refused.err;

  // Adding again replaces the token: the first one stops working.
  auto again = ann.run({"team", "cloud", "add-member", "bob", "--admin"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string second = shown_token(again.out);
  EXPECT_NE(second, first);
  EXPECT_EQ(again.out, "Replaced the token of bob as admin. Their token (shown once; they paste it into Quillbarrow → "
                       "Settings → Team):\n  " + second + "\n");
  auto stale = bob.run({"team", "cloud", "whoami"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "");
  ASSERT_NO_FATAL_FAILURE(bob.sign_in(worker_url(), "bob", second));
  EXPECT_EQ(bob.run({"team", "cloud", "whoami"}).out, "bob in team t1 (admin)\n");

  // The user as typed in the line, trimmed on the way to the worker.
  auto removed = ann.run({"team", "cloud", "remove-member", " bob "});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed  bob ; their token no longer works.\n");
  EXPECT_EQ(bob.run({"team", "cloud", "whoami"}).status, 1);
  EXPECT_EQ(ann.run({"team", "cloud", "members"}).out,
            "ann                  admin   added by setup 2026-01-01T00:00:00Z\n");

  // Each command asked the worker once.
  const std::vector<std::string> expected = {
      "GET /v1/whoami",          "POST /v1/team/members",      "GET /v1/whoami",   "GET /v1/team/members",
      "POST /v1/team/members",   "POST /v1/team/members",      "GET /v1/whoami",   "GET /v1/whoami",
      "DELETE /v1/team/members/bob", "GET /v1/whoami",         "GET /v1/team/members"};
  EXPECT_EQ(cloud_requests(tmp_ / "requests.log"), expected);
}

// The command with standard input on a pty that is its controlling terminal, standard output and
// error on pipes of their own: what a person typing the token sees.
class TerminalRun {
 public:
  TerminalRun(const CloudMember& device, const std::vector<std::string>& args) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    const std::string slave = ::ptsname(master_);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {qb::testing::qb_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!kv.starts_with("HOME=") && !kv.starts_with("QUILLBARROW_HOME=") && !kv.starts_with("QB_MEMORY_TOKEN=") &&
          !kv.starts_with("QUILLBARROW_RELAY_TOKEN="))
        env.push_back(kv);
    }
    env.push_back("HOME=" + (device.home() / "user").string());
    env.push_back("QUILLBARROW_HOME=" + device.home().string());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string cwd = device.home().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A session of its own, so the pty opened next becomes its controlling terminal.
      ::setsid();
      const int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0) ::_exit(126);
      ::dup2(tty, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // What the terminal showed so far, read until it holds `text` (false after 20 s).
  bool terminal_until(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) drain_terminal(100);
    return screen_.find(text) != std::string::npos;
  }
  // Whether the terminal echoes what is typed right now.
  bool echoing() const {
    termios t{};
    if (::tcgetattr(master_, &t) != 0) throw std::runtime_error("tcgetattr");
    return (t.c_lflag & ECHO) != 0;
  }
  void type(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      throw std::runtime_error("typing failed");
  }
  // Waits for the end; gives the exit status with standard output and error read whole.
  int finish(std::string& out, std::string& err) {
    out = read_all(out_);
    err = read_all(err_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    drain_terminal(0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& screen() const { return screen_; }

 private:
  void drain_terminal(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      screen_.append(buf, static_cast<size_t>(n));
      wait_ms = 0;
    }
  }
  static std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  int master_ = -1, out_ = -1, err_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

TEST(TeamCloudTerminal, TheTokenPromptIsOnTheTerminalAndNothingTypedIsEchoed) {
  CloudMember ann("ann");
  TerminalRun run(ann, {"team", "cloud", "set", "--token-stdin"});
  ASSERT_TRUE(run.terminal_until(": ")) << run.screen();
  EXPECT_EQ(run.screen(), "Member token: ");
  EXPECT_FALSE(run.echoing());
  run.type("tok-typed-secret\n");
  std::string out, err;
  EXPECT_EQ(run.finish(out, err), 0) << err;
  // Only the line feed comes back on the terminal; the echo is on again afterwards.
  EXPECT_EQ(run.screen(), "Member token: \r\n");
  EXPECT_TRUE(run.echoing());
  EXPECT_TRUE(std::regex_match(out, std::regex("Settings file: " + ann.env_file().string() +
                                               "\nTeam:          [^\n]+\nYou:           [^\n]+\nWorker:        -\n"
                                               "Member token:  set\nLLM:           [^\n]+\n")))
      << out;
  EXPECT_EQ(err, "");
  // The typed token is what was stored.
  EXPECT_NE(qb::testing::read_file(ann.env_file()).find("tok-typed-secret"), std::string::npos);
}

}  // namespace
}  // namespace qb::cli::commands
