#include "platform/proc/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/proc/process_tree.hpp"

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

int exit_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 128;
}

}  // namespace

Pty::Pty(const PtyOptions& options) {
  const std::string what = "could not start " + (options.argv.empty() ? std::string() : options.argv[0]);
  if (options.argv.empty()) throw Error(what);

  UniqueFd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (!master) throw os_error(errno, what);

  char slave[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) throw os_error(errno, what);
  if (int rc = ::ptsname_r(master.get(), slave, sizeof slave); rc != 0) throw os_error(rc, what);
  with_context(what, [&] { set_window_size(master.get(), options.rows, options.cols); });

  // The child starts a new session first, so opening the terminal (without O_NOCTTY) makes it
  // the session's controlling terminal, as TIOCSCTTY would; then it becomes stdin, stdout and
  // stderr, and every other descriptor is closed.
  SessionSpawn spawn;
  posix_spawn_file_actions_t* actions = spawn.actions();
  posix_spawn_file_actions_addopen(actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(actions, 0, 1);
  posix_spawn_file_actions_adddup2(actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(actions, options.cwd->c_str());
  const pid_t pid = spawn.spawn(options.argv, options.env, what);
  // Input is written without blocking (try_write), so the descriptor does not block; read()
  // and write() wait in poll() instead.
  if (int flags = ::fcntl(master.get(), F_GETFL);
      flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    throw os_error(err, what);
  }
  pid_ = pid;
  master_ = std::move(master);
}

Pty::~Pty() {
  master_.reset();
  std::lock_guard lock(status_mutex_);
  if (!reaped_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) reaped_ = true;
  }
}

size_t Pty::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Linux reports EIO on the master once no process holds the terminal open.
    if (errno == EIO) return 0;
    if (errno == EAGAIN) {
      pollfd p{master_.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (errno != EINTR) throw os_error(errno, "reading the terminal of process " + std::to_string(pid_));
  }
}

void Pty::write(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  while (!bytes.empty()) {
    ssize_t n = write_some(master_.get(), bytes);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      pollfd p{master_.get(), POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      throw os_error(errno, "writing to the terminal of process " + std::to_string(pid_));
    }
  }
}

size_t Pty::try_write(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  ssize_t n = write_some(master_.get(), bytes);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN) return 0;
  throw os_error(errno, "writing to the terminal of process " + std::to_string(pid_));
}

bool Pty::wait_writable(std::chrono::milliseconds limit) {
  pollfd p{master_.get(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  return rc != 0;
}

void Pty::resize(int rows, int cols) { set_window_size(master_.get(), rows, cols); }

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
    status_ = exit_code(reap_child(pid_));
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
