// A program running in a pseudo-terminal of its own: it leads a new session whose controlling
// terminal is the pty, with stdin, stdout and stderr on it, so that it behaves as it does in a
// terminal window and a stop can end its whole process group. The caller reads what it shows
// (feed it to terminal::Screen) and writes what it types.
//
// Threads: one thread may read while others write, resize, kill or wait.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fd.hpp"
#include "platform/proc/spawn.hpp"

namespace qb {

struct PtyOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  EnvChanges env;  // changes to the inherited environment
  std::optional<std::filesystem::path> cwd;
  int rows = 24;  // the window size the program sees from its first instruction
  int cols = 80;
};

class Pty {
 public:
  // Starts the program. Throws Error "could not start {argv0}" with the system error as cause
  // (a missing program, folder or pty; a size outside 1..65535), leaving no child behind. No
  // descriptor of this process but the pty reaches the program.
  explicit Pty(const PtyOptions& options);
  // Closes the pty (the program gets SIGHUP) and reaps the program if it has ended; never
  // waits and never kills.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for output and copies what is there, up to buffer.size() bytes. Returns 0 once the
  // program and everything it started have closed the terminal (the end of output). Throws the
  // system error otherwise.
  size_t read(std::span<char> buffer);
  // Writes all of `bytes` as typed input, waiting while the terminal's input queue is full.
  // Throws the system error (EIO once nothing holds the terminal open).
  void write(std::string_view bytes);
  // Sets the window size; the program's foreground group gets SIGWINCH. Throws Error for a side
  // outside 1..65535 or the system error.
  void resize(int rows, int cols);

  // The exit code once the program has ended (128 + the signal number when a signal ended it),
  // without waiting. Throws the system error when the check fails.
  std::optional<int> try_wait();
  // Waits for the program to end and reaps it; its exit code as try_wait() gives it.
  int wait();
  // Sends `signal` (SIGTERM, SIGKILL, ...) to the program's process group, which holds what it
  // started unless they moved to groups of their own. Nothing once the program is reaped.
  // Throws the system error when no signal could be sent.
  void kill(int signal);

 private:
  std::optional<int> reap(bool block);

  UniqueFd master_;
  pid_t pid_ = -1;
  std::mutex write_mutex_;
  std::mutex status_mutex_;  // guards reaped_ and status_: a reaped pid may be reused
  bool reaped_ = false;
  std::optional<int> status_;
};

}  // namespace qb
