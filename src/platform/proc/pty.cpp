#include "platform/proc/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/error.hpp"
#include "platform/proc/process_tree.hpp"

extern char** environ;

namespace qb {
namespace {

constexpr int kMaxSide = 65535;  // struct winsize holds each side in 16 bits

void set_window_size(int fd, int rows, int cols) {
  if (rows < 1 || cols < 1 || rows > kMaxSide || cols > kMaxSide) {
    fail("terminal size {}x{} is out of range", rows, cols);
  }
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(fd, TIOCSWINSZ, &size) != 0) throw os_error(errno, "setting the terminal size");
}

// The inherited environment with `changes` applied, as NAME=value strings.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int exit_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 128;
}

}  // namespace

Pty::Pty(const PtyOptions& options) {
  const std::string what = "could not start " + (options.argv.empty() ? std::string() : options.argv[0]);
  if (options.argv.empty()) throw Error(what);

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw os_error(errno, what);
  struct CloseOnThrow {
    int fd;
    bool armed = true;
    ~CloseOnThrow() {
      if (armed) ::close(fd);
    }
  } guard{master};

  char slave[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) throw os_error(errno, what);
  if (int rc = ::ptsname_r(master, slave, sizeof slave); rc != 0) throw os_error(rc, what);
  with_context(what, [&] { set_window_size(master, options.rows, options.cols); });

  std::vector<std::string> env_strings = environment_with(options.env);
  std::vector<char*> envp = pointers_to(env_strings);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = pointers_to(args);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  // The child starts a new session first, so opening the terminal (without O_NOCTTY) makes it
  // the session's controlling terminal, as TIOCSCTTY would; then it becomes stdin, stdout and
  // stderr, and every other descriptor is closed.
  posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Default signal handling and an empty mask, whatever this process has set for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawn reports a failed exec (or a failed file action) as its result, so a missing
  // program is an error here and no child is left behind.
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data()); rc != 0) {
    throw os_error(rc, what);
  }
  // Input is written without blocking (try_write), so the descriptor does not block; read()
  // and write() wait in poll() instead.
  if (int flags = ::fcntl(master, F_GETFL); flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    throw os_error(err, what);
  }
  guard.armed = false;
  master_ = master;
  pid_ = pid;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  std::lock_guard lock(status_mutex_);
  if (!reaped_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) reaped_ = true;
  }
}

size_t Pty::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Linux reports EIO on the master once no process holds the terminal open.
    if (errno == EIO) return 0;
    if (errno == EAGAIN) {
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (errno != EINTR) throw os_error(errno, "reading the terminal of process " + std::to_string(pid_));
  }
}

void Pty::write(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      throw os_error(errno, "writing to the terminal of process " + std::to_string(pid_));
    }
  }
}

size_t Pty::try_write(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  for (;;) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) throw os_error(errno, "writing to the terminal of process " + std::to_string(pid_));
  }
}

bool Pty::wait_writable(std::chrono::milliseconds limit) {
  pollfd p{master_, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  return rc != 0;
}

void Pty::resize(int rows, int cols) { set_window_size(master_, rows, cols); }

std::optional<int> Pty::reap(bool block) {
  {
    std::lock_guard lock(status_mutex_);
    if (reaped_) return status_;
  }
  // Wait without reaping and without the lock, so that kill() and try_wait() stay free.
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
    if (errno == EINTR) continue;
    std::lock_guard lock(status_mutex_);
    if (reaped_) return status_;  // another thread reaped it meanwhile
    throw os_error(errno, "waiting for process " + std::to_string(pid_));
  }
  if (info.si_pid == 0) return std::nullopt;
  std::lock_guard lock(status_mutex_);
  if (!block) {
    // Not reaped: the ended program keeps its group id reserved for kill() until wait().
    if (!reaped_) status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return status_;
  }
  if (!reaped_) {
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw os_error(errno, "waiting for process " + std::to_string(pid_));
    status_ = exit_code(raw);
    reaped_ = true;
  }
  return status_;
}

std::optional<int> Pty::try_wait() { return reap(false); }

int Pty::wait() { return *reap(true); }

void Pty::kill(int signal) {
  std::lock_guard lock(status_mutex_);
  // The session's members keep its id reserved, so the scan cannot reach a stranger while
  // any of them lives, even after the program itself was reaped (reaping takes this lock).
  const std::vector<pid_t> members = processes_in_session(pid_);
  auto signal_others = [&] {
    for (pid_t member : members) {
      if (member != pid_) ::kill(member, signal);
    }
  };
  if (reaped_) {
    signal_others();
    return;
  }
  // The program's group first, so the program ends by the signal rather than by noticing its
  // children end; the group before the program, which may already have ended while its group
  // still has members.
  int group = ::killpg(pid_, signal);
  int group_errno = errno;
  int self = ::kill(pid_, signal);
  signal_others();
  if (group != 0 && self != 0) throw os_error(group_errno, "signalling process " + std::to_string(pid_));
}

}  // namespace qb
