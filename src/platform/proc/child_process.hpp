// A child program that leads a process group of its own, so that ending it ends everything it
// started too (grandchildren included).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/fd.hpp"
#include "platform/proc/spawn.hpp"

namespace qb {

// How a program ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::optional<std::filesystem::path> cwd;
  EnvChanges env;  // changes to the inherited environment
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else /dev/null
  bool pipe_stderr = false;  // else inherited, or /dev/null with discard_stderr
  bool discard_stderr = false;
  // Killed when this process ends, however it ends (see spawn_dying_with_parent).
  bool die_with_parent = false;
};

// Not thread-safe: share it behind a mutex (SharedChild).
class ChildProcess {
 public:
  // Starts the program in a new session and process group. Throws Error "could not start {argv0}"
  // with the system error as cause.
  static ChildProcess spawn(const SpawnOptions& options);
  // Takes charge of a child of this process that already leads its own group (a pty child).
  static ChildProcess adopt(pid_t pid);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Reaps the child if it has ended; never waits and never kills.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The pipe ends asked for in SpawnOptions (empty when not piped or already taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Whether the program has ended, without waiting. The ended program is not reaped yet, so its
  // group id stays reserved until wait(). Throws the system error when the check fails.
  std::optional<ExitStatus> try_wait();
  // Sends SIGKILL to the whole process group and to the child; nothing once it is reaped.
  // Throws the system error when no signal could be sent to a live child.
  void kill();
  // Waits for the program to end and reaps it; the same status on later calls.
  ExitStatus wait();
  // kill() then wait() for clean-up paths, which can do nothing about a failure: never throws.
  // When no signal could be sent it does not wait, which could last forever.
  void kill_and_reap() noexcept;
  // The status once the end was seen, else nothing.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  static ChildProcess spawn_bound(const SpawnOptions& options, const std::string& what);
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace qb
