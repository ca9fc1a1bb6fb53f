// Clean-up of what earlier runs left: double-forked orphans carrying each mark die, a live run's
// processes and other users' survive, our chromedriver is first asked to shut down.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/webtest/browser_launch.hpp"
#include "core/webtest/chrome.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/json/json.hpp"
#include "platform/proc/child_process.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;

// Once `pid` runs perl: its name and arguments are the ones a clean-up reads.
void wait_for_perl(pid_t pid) {
  EXPECT_TRUE(qb::testing::poll_until([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string().starts_with("perl");
  })) << pid;
}

// Starts `argv0` (perl sleeping) with `args` as an orphan: its parent exits at once.
pid_t start_orphan(const std::string& argv0, const std::string& args, const std::string& env = "") {
  qb::testing::TempDir dir;
  std::string pidfile = (dir / "pid").string();
  // The marks stay in a script file, off every command line but the orphan's own: a clean-up in a
  // test running alongside would otherwise take the starting shell for a stale browser.
  qb::testing::write_file(dir / "start", "(" + env + " exec -a \"" + argv0 + "\" perl -e \"sleep 120\" -- " + args +
                                             ") & echo $! > " + pidfile + "\n");
  EXPECT_EQ(std::system(("bash " + (dir / "start").string()).c_str()), 0);
  const pid_t pid = pid_t(std::stoi(qb::testing::read_file(pidfile)));
  wait_for_perl(pid);
  return pid;
}

// Starts the same as a child of this process (a run that is still going).
pid_t start_child(const std::string& argv0, const std::string& args, uid_t uid = ::getuid()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(126);
    std::string cmd = "exec -a \"" + argv0 + "\" perl -e \"sleep 120\" -- " + args;
    ::execlp("bash", "bash", "-c", cmd.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  wait_for_perl(pid);
  return pid;
}

bool alive(pid_t pid) {
  std::string stat;
  try {
    stat = qb::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  return stat.find(") Z") == std::string::npos;
}

// Waits until each of `pids` has ended (or is a zombie).
bool all_ended(const std::vector<pid_t>& pids) {
  return qb::testing::poll_until([&] { return std::ranges::none_of(pids, alive); });
}

TEST(Housekeeping, OrphansWithEachMarkDieOthersSurvive) {
  qb::testing::TempDir home;
  qb::testing::ScopedEnv env;
  env.set("QUILLBARROW_HOME", home.path().string());
  qb::testing::FakeLlm shutdown_listener({{"routes", Json::object()}}, "fake_webdriver");
  const std::string port = std::to_string(shutdown_listener.port());
  const std::string drivers = (home / "drivers").string();

  pid_t profile_browser = start_orphan("chromium", "--user-data-dir=" + (home / "browser-profile").string());
  pid_t temp_browser = start_orphan("chromium", "--test-type=webdriver --user-data-dir=/tmp/.org.chromium.Chromium.q1");
  pid_t scoped_browser = start_orphan("chromium", "--test-type=webdriver --user-data-dir=/tmp/scoped_dir77");
  pid_t folder_driver = start_orphan(drivers + "/chromedriver-1.2.3.4/chromedriver-linux64/chromedriver", "--port=" + port);
  const std::string mark = std::string(kDriverMarkName) + "=";
  pid_t marked_driver = start_orphan("/usr/bin/chromedriver", "--port=99999", mark + "1");
  pid_t gone_owner_driver = start_orphan("/usr/bin/chromedriver", "--port=99999", mark + "999999999:5");
  // Left alone: a browser of the person's own, an unmarked chromedriver, a run still going, and the
  // chromedriver of another program that still runs (even once handed to init).
  pid_t own_browser = start_orphan("chromium", "--user-data-dir=/home/someone/.config/chromium");
  pid_t foreign_driver = start_orphan("/usr/bin/chromedriver", "--port=1");
  // A renderer forked from the zygote: its command line rewritten into one text, its parent not a
  // chromedriver. It ends with its browser, never on its own.
  pid_t renderer = start_orphan("chromium --type=renderer --test-type=webdriver --user-data-dir=/tmp/scoped_dir78", "");
  pid_t other_program = start_child("perl", "");
  pid_t other_programs_driver =
      start_orphan("/usr/bin/chromedriver", "--port=1", mark + driver_mark_of(other_program));
  pid_t live_driver = start_child(drivers + "/chromedriver-1.2.3.4/chromedriver-linux64/chromedriver", "--port=1");
  pid_t other_user = ::geteuid() == 0 ? start_child("chromium", "--user-data-dir=" + (home / "browser-profile").string(), 65534)
                                      : -1;
  // A browser a live chromedriver of this program started, and a copy forked from that browser
  // (as the launcher script's subshells are): both belong to a run still going. Its profile is
  // this data folder's, which only this program's clean-up looks for.
  const std::string own_mark = mark + driver_mark_of(::getpid());
  const pid_t launching_driver = ::fork();
  if (launching_driver == 0) {
    const std::string cmd = "export " + own_mark +
                            "; exec -a /usr/bin/chromedriver perl -e 'if (!fork) { exec {\"perl\"} \"chromium\", \"-e\", "
                            "\"fork; sleep 120\", \"--\", "
                            "\"--user-data-dir=" + (home / "browser-profile").string() + "\" } sleep 120'";
    ::execlp("bash", "bash", "-c", cmd.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  std::vector<pid_t> launched;  // the browser and its forked copy
  EXPECT_TRUE(qb::testing::poll_until([&] {
    launched.clear();
    for (const auto& [pid, cmdline] : qb::testing::process_files("cmdline")) {
      if (cmdline.starts_with(std::string("chromium\0-e\0fork; sleep 120\0", 28)) &&
          cmdline.find(home.path().string()) != std::string::npos)
        launched.push_back(pid);
    }
    return launched.size() == 2;
  }));

  kill_stale_browsers();
  // The survivors are looked at once the killed ones are gone.
  EXPECT_TRUE(all_ended({profile_browser, temp_browser, scoped_browser, folder_driver, marked_driver, gone_owner_driver}));
  for (pid_t p : {profile_browser, temp_browser, scoped_browser, folder_driver, marked_driver, gone_owner_driver})
    EXPECT_FALSE(alive(p)) << p;
  for (pid_t p : {own_browser, foreign_driver, renderer, live_driver, other_program, other_programs_driver})
    EXPECT_TRUE(alive(p)) << p;
  for (pid_t p : launched) EXPECT_TRUE(alive(p)) << p;
  if (other_user > 0) {
    EXPECT_TRUE(alive(other_user));
  }
  auto requests = shutdown_listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/shutdown");

  for (pid_t p : {own_browser, foreign_driver, renderer, live_driver, other_program, other_programs_driver, other_user}) {
    if (p <= 0) continue;
    ::kill(p, SIGKILL);
  }
  kill_process_tree(launching_driver);
  ::waitpid(launching_driver, nullptr, 0);
  ::waitpid(live_driver, nullptr, 0);
  ::waitpid(other_program, nullptr, 0);
  if (other_user > 0) ::waitpid(other_user, nullptr, 0);
}

TEST(Housekeeping, KillProcessTreeEndsEveryDescendant) {
  pid_t top = start_child("tree-top", "x");
  // A grandchild below a child of `top` would need top to fork; bash does that for us here.
  pid_t shell = ::fork();
  if (shell == 0) {
    ::execlp("bash", "bash", "-c", "perl -e 'sleep 120' & perl -e 'sleep 120' & wait", (char*)nullptr);
    ::_exit(127);
  }
  std::vector<pid_t> below;
  auto children_of_shell = [&] {
    below.clear();
    for (const auto& [pid, stat] : qb::testing::process_files("stat")) {
      std::istringstream rest(stat.substr(stat.rfind(')') + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == shell) below.push_back(pid);
    }
    return below.size() >= 2;
  };
  EXPECT_TRUE(qb::testing::poll_until(children_of_shell));
  EXPECT_EQ(below.size(), 2u);
  kill_process_tree(shell);
  ::waitpid(shell, nullptr, 0);
  EXPECT_TRUE(all_ended(below));
  for (pid_t p : below) EXPECT_FALSE(alive(p)) << p;
  EXPECT_TRUE(alive(top));
  ::kill(top, SIGKILL);
  ::waitpid(top, nullptr, 0);
}

// A launch folder's search path puts its own URL openers first, which refuse whatever they are
// asked, before any other on the path (here stand-ins that would note being run); ended, the
// folder ends the process group it holds and goes.
TEST(LaunchFolders, TheirUrlOpenersRefuseAndEndingTakesTheirGroupAndThemAway) {
  qb::testing::TempDir dir;
  qb::testing::ScopedEnv env;
  for (std::string_view opener : kUrlOpeners) {
    qb::testing::write_file(dir / "bin" / std::string(opener), "#!/bin/sh\necho ran >> " + (dir / "ran").string() + "\n");
    fs::permissions(dir / "bin" / std::string(opener), fs::perms::owner_all);
  }
  env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  auto folder = std::make_unique<LaunchFolder>();
  const fs::path path = folder->path();
  EXPECT_TRUE(path.filename().string().starts_with("qb-browser-" + std::to_string(::getpid()) + "-"));
  qb::testing::ProcessOptions options;
  for (const auto& [name, value] : folder->environment()) options.env[name] = value;
  std::string script;
  for (std::string_view opener : kUrlOpeners) script += std::string(opener) + " mailto:a@b.test; echo $?; ";
  script += "echo \"$TMPDIR\"";
  const auto run = qb::testing::run_process({"sh", "-c", script}, options);
  EXPECT_EQ(run.out, "1\n1\n1\n1\n" + (path / "tmp").string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "ran"));

  // A program leading its own group, as a chromedriver does, with a child in it.
  ChildProcess held = ChildProcess::spawn({.argv = {"sh", "-c", "sleep 120 & wait"}});
  folder->hold(held.pid());
  end_launched_browsers();
  EXPECT_EQ(held.wait().signal, SIGKILL);
  EXPECT_FALSE(fs::exists(path));
  folder.reset();
}

TEST(ChromeDiscovery, FindsProgramsAndTheVersion) {
  qb::testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c" / "tool");  // a folder of that name is no program
  qb::testing::write_file(dir / "a" / "tool", "not executable");
  qb::testing::write_file(dir / "b" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
  const std::string folders = (dir / "c").string() + ":" + (dir / "a").string() + "::" + (dir / "b").string();
  EXPECT_EQ(find_program("tool", folders), std::make_optional(dir / "b" / "tool"));
  EXPECT_EQ(find_program("none", folders), std::nullopt);
  EXPECT_EQ(find_program((dir / "b" / "tool").string(), ""), std::make_optional(dir / "b" / "tool"));
  qb::testing::ScopedEnv env;
  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("sh"), std::nullopt);

  // A chromium that prints "Chromium 120.0.6099.224 built on Debian".
  qb::testing::write_file(dir / "b" / "chromium", "#!/bin/sh\necho 'Chromium 120.0.6099.224 built on Debian'\n");
  fs::permissions(dir / "b" / "chromium", fs::perms::owner_all);
  env.set("PATH", (dir / "b").string() + ":/usr/bin:/bin");
  EXPECT_EQ(find_chrome_version(), "120.0.6099.224");
  env.set("PATH", (dir / "a").string());
  EXPECT_EQ(qb::testing::error_of([] { find_chrome_version(); }),
            "Google Chrome not found; install it or set test.webdriver_url to a running WebDriver server");
  EXPECT_EQ(chrome_platform(), "linux64");
}

}  // namespace
}  // namespace qb::core::webtest
