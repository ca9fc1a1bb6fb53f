/*
 * Starts a child with its standard streams set to pipes, /dev/null or the inherited stderr, then
 * tracks its end in two steps. try_wait records the status but leaves the child a zombie; wait
 * collects it and sets reaped_. Signals are allowed only before that second step, while the
 * process id cannot have been given to another process. The spawn functions keep the parent's pipe
 * ends in the returned object until a take call moves them out.
 */
#include "platform/proc/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"

namespace qb {

namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe(const std::string& what) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs, where a stray write end would
  // hold back end of file; the copies dup2 makes in the child lose the flag and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, what);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus out;
  // si_status holds an exit code only for CLD_EXITED; for a killed or core-dumped child it is the
  // signal number.
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

ExitStatus status_from_wait(int raw) {
  ExitStatus out;
  // waitpid packs both cases into one number: on Linux a raw 256 is exit code 1, and a raw 9 is
  // death by signal 9.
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

  if (options.die_with_parent) return spawn_bound(options, what);

  SessionSpawn spawn;
  posix_spawn_file_actions_t* actions = spawn.actions();
  Pipe in, out, err;
  if (options.pipe_stdin) {
    in = make_pipe(what);
    posix_spawn_file_actions_adddup2(actions, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    out = make_pipe(what);
    posix_spawn_file_actions_adddup2(actions, out.write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_stderr) {
    err = make_pipe(what);
    posix_spawn_file_actions_adddup2(actions, err.write.get(), 2);
  } else if (options.discard_stderr) {
    posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(actions, options.cwd->c_str());

  pid_t pid = spawn.spawn(options.argv, options.env, what);

  // Only the parent's ends move into the child object. The other ends close when the Pipe locals
  // go out of scope, without which reading the output would never reach end of file.
  ChildProcess child(pid);
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

ChildProcess ChildProcess::spawn_bound(const SpawnOptions& options, const std::string& what) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in || !null_out) throw os_error(errno, what);
  Pipe in, out, err;
  if (options.pipe_stdin) in = make_pipe(what);
  if (options.pipe_stdout) out = make_pipe(what);
  if (options.pipe_stderr) err = make_pipe(what);
  // Indexed by the child's descriptor number. Piping stderr wins over discarding it, and with
  // neither the child gets this process's own descriptor 2.
  int stdio[3] = {options.pipe_stdin ? in.read.get() : null_in.get(),
                  options.pipe_stdout ? out.write.get() : null_out.get(),
                  options.pipe_stderr ? err.write.get() : options.discard_stderr ? null_out.get() : 2};
  std::optional<std::string> cwd;
  if (options.cwd) cwd = options.cwd->string();
  pid_t pid = spawn_dying_with_parent(options.argv, options.env, stdio, cwd, what);
  ChildProcess child(pid);
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

ChildProcess ChildProcess::adopt(pid_t pid) { return ChildProcess(pid); }

// The source is left with pid -1 and marked reaped, so its destructor and kill() do nothing to the
// child that moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess::~ChildProcess() {
  // The pid test matters because waitpid(-1) would collect an arbitrary child of this process.
  if (pid_ > 0 && !reaped_) {
    int raw = 0;
    ::waitpid(pid_, &raw, WNOHANG);
  }
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  // Zeroed because waitid also returns 0 when the child is still running; si_pid staying 0 is what
  // tells that case apart.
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
  // Saved before the second kill can overwrite errno. The call fails only if both signals did, and
  // then reports the group's error.
  int group_errno = errno;
  int self = ::kill(pid_, SIGKILL);
  if (group != 0 && self != 0) throw os_error(group_errno, "killing process " + std::to_string(pid_));
}

ExitStatus ChildProcess::wait() {
  if (reaped_) return status_.value_or(ExitStatus{});
  // Needed even when try_wait already stored a status, since that left the zombie in place.
  const int raw = reap_child(pid_);
  reaped_ = true;
  status_ = status_from_wait(raw);
  return *status_;
}

void ChildProcess::kill_and_reap() noexcept {
  try {
    kill();
    wait();
  } catch (const std::exception&) {
    // Nothing more to do here: a child that could not be signalled or reaped is left to the
    // destructor, which reaps it if it has ended by then.
  }
}

}  // namespace qb
