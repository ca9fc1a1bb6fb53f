#include "core/webtest/browser_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "core/webtest/chrome.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kEndLimit{5};

// The launch folders of this process that hold a process group, for end_launched_browsers.
struct HeldLaunch {
  pid_t group = 0;
  fs::path folder;
};
struct LaunchRegistry {
  std::mutex lock;
  std::list<HeldLaunch> held;
};
LaunchRegistry& launch_registry() {
  static LaunchRegistry* registry = new LaunchRegistry;  // used until the very end: never destroyed
  return *registry;
}

std::string launch_prefix() {
  std::string owner = driver_mark_of(::getpid());  // "{pid}:{start time}"
  std::replace(owner.begin(), owner.end(), ':', '-');
  return fmt::format("{}-{}", kLaunchFolderPrefix, owner);
}

// The write end of the pipe the signal handler writes the signal's number to.
int g_signal_pipe = -1;
// Set once a signal is being handled: the process ends by that signal, not by a return from main
// that the rest of the program may reach meanwhile (its browser gone, the run fails fast).
std::atomic<bool> g_ending{false};

void on_termination_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe means a signal is already on its way to the watcher.
  [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe, &number, 1);
  errno = saved;
}

// Ends the browsers, then the process as `signal` would have ended it without its handler.
[[noreturn]] void end_as_signal(int signal) {
  g_ending = true;
  end_launched_browsers();
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal);
  // SIGINT and SIGTERM end the process by default; should it still run, it ends all the same.
  std::_Exit(128 + signal);
}

}  // namespace

LaunchFolder::LaunchFolder() : folder_(launch_prefix()) {
  fs::create_directory(path() / "tmp");
  fs::create_directory(path() / "bin");
  // Each stand-in ends at once with a failure, whatever it is asked: no handler, nothing opened.
  const fs::path refuse = path() / "refuse";
  write_file_atomic(refuse, "#!/bin/sh\nexit 1\n", fs::perms::owner_read | fs::perms::owner_exec);
  for (std::string_view opener : kUrlOpeners) fs::create_symlink(refuse, path() / "bin" / opener);
}

LaunchFolder::~LaunchFolder() {
  if (group_ == 0) return;
  LaunchRegistry& registry = launch_registry();
  std::lock_guard hold(registry.lock);
  registry.held.remove_if([&](const HeldLaunch& h) { return h.group == group_ && h.folder == path(); });
}

EnvChanges LaunchFolder::environment() const {
  const char* path_now = std::getenv("PATH");
  std::string search = (path() / "bin").string();
  if (path_now && *path_now) search += std::string(":") + path_now;
  return {{"TMPDIR", (path() / "tmp").string()}, {"PATH", search}};
}

void LaunchFolder::hold(pid_t group) {
  LaunchRegistry& registry = launch_registry();
  std::lock_guard hold(registry.lock);
  group_ = group;
  registry.held.push_back({group, path()});
}

void end_launched_browsers() {
  LaunchRegistry& registry = launch_registry();
  std::lock_guard hold(registry.lock);
  for (const HeldLaunch& launch : registry.held) end_process_group(launch.group, kEndLimit);
  for (const HeldLaunch& launch : registry.held) {
    std::error_code ignored;
    fs::remove_all(launch.folder, ignored);
  }
  registry.held.clear();
}

void end_launched_browsers_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error(errno, "watching for termination signals");
    g_signal_pipe = ends[1];
    const int read_end = ends[0];
    // The watcher blocks on its pipe.
    ::fcntl(read_end, F_SETFL, 0);
    // One per process, waiting until a signal comes, which ends the process: nobody joins it.
    async::ThreadGroup::background().spawn([read_end] {
      for (;;) {
        unsigned char number = 0;
        const ssize_t n = ::read(read_end, &number, 1);
        if (n == 1) end_as_signal(number);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
      }
    });
    std::atexit([] {
      if (g_ending) {
        for (;;) ::pause();  // until the watcher ends the process by its signal
      }
    });
    struct sigaction action{};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT}) {
      if (::sigaction(signal, &action, nullptr) != 0) throw os_error(errno, "watching for termination signals");
    }
  });
}

}  // namespace qb::core::webtest
