#include "platform/proc/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/error.hpp"

extern char** environ;

namespace qb {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe(const std::string& what) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, what);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus out;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

ExitStatus status_from_wait(int raw) {
  ExitStatus out;
  if (WIFEXITED(raw)) {
    out.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    out.signal = WTERMSIG(raw);
  }
  return out;
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
  const std::string what = "could not start " + (options.argv.empty() ? std::string() : options.argv[0]);
  if (options.argv.empty()) throw Error(what);

  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env_map[name] = *value;
    } else {
      env_map.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env_map) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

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

  Pipe in, out, err;
  if (options.pipe_stdin) {
    in = make_pipe(what);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    out = make_pipe(what);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_stderr) {
    err = make_pipe(what);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  } else if (options.discard_stderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // A new session makes the child the leader of its own process group, with no controlling
  // terminal, so a stop can end the group; default signal handling and an empty mask, whatever
  // this process has set for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  if (rc != 0) throw os_error(rc, what);

  ChildProcess child(pid);
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

ChildProcess ChildProcess::adopt(pid_t pid) { return ChildProcess(pid); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    int raw = 0;
    ::waitpid(pid_, &raw, WNOHANG);
  }
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) throw os_error(errno, "checking on process " + std::to_string(pid_));
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = status_from_siginfo(info);
  return status_;
}

void ChildProcess::kill() {
  if (reaped_) return;
  // The group first: the child may already be a zombie whose group still holds live members.
  int group = ::killpg(pid_, SIGKILL);
  int group_errno = errno;
  int self = ::kill(pid_, SIGKILL);
  if (group != 0 && self != 0) throw os_error(group_errno, "killing process " + std::to_string(pid_));
}

ExitStatus ChildProcess::wait() {
  if (reaped_) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw os_error(errno, "waiting for process " + std::to_string(pid_));
  reaped_ = true;
  status_ = status_from_wait(raw);
  return *status_;
}

}  // namespace qb
