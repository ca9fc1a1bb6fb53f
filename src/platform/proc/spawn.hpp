// How this layer starts programs (a plain child, a child on a pty): posix_spawn with the child
// leading a new session, default signal handling and an empty signal mask, and the inherited
// environment with the caller's changes; and how it reaps them.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {

// Changes to the inherited environment: set (value) or unset (nullopt), applied in order.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The inherited environment with `changes` applied, as NAME=value strings sorted by name.
std::vector<std::string> environment_with(const EnvChanges& changes);

// posix_spawn's file actions and attributes for one start. A new session makes the child the
// leader of its own process group (so a stop can end the group) with no controlling terminal
// until it opens one; signals are reset whatever this process has set for itself.
class SessionSpawn {
 public:
  SessionSpawn();
  ~SessionSpawn();
  SessionSpawn(const SessionSpawn&) = delete;
  SessionSpawn& operator=(const SessionSpawn&) = delete;

  // Where the caller adds its file actions (descriptors, folder).
  posix_spawn_file_actions_t* actions() { return &actions_; }
  // Starts `argv` (argv[0] looked up on PATH when it has no slash) with the environment changed
  // by `env`. Throws os_error(rc, what) when it cannot start; no child is left behind then.
  pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& what);

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts `argv` like SessionSpawn (new session, default signals, `env` applied), with standard
// input, output and error set to `stdio` (each an open descriptor of this process), and with
// SIGKILL as the child's parent-death signal, so it cannot outlive this process even when this
// one is killed outright. The kernel sends that signal when the *thread* that started the child
// ends, so call it from a thread that lives as long as the child should (a runtime worker).
// Throws os_error(errno, what) when the program cannot be found or started.
pid_t spawn_dying_with_parent(const std::vector<std::string>& argv, const EnvChanges& env, const int (&stdio)[3],
                              const std::optional<std::string>& cwd, const std::string& what);

// Waits for the child `pid` to end and reaps it, resuming after signals: its raw wait status.
// Throws os_error(errno, "waiting for process {pid}") when it cannot.
int reap_child(pid_t pid);

}  // namespace qb
