// The input side of a session's program (its terminal, or a chat agent's standard input),
// written in order without ever waiting: what the program does not take at once is queued and
// written by a thread of its own. Callers write while holding the registry lock, so a program
// that stops reading (blocked on its own output, whose reader needs that lock) cannot hold up
// the registry, and answers still leave in the order they were given.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/proc/child_process.hpp"

namespace qb {
class Pty;
}

namespace qb::session {

// Where the bytes go.
class InputPort {
 public:
  virtual ~InputPort() = default;
  // Writes what fits now; the count written, 0 when nothing fits. Throws the system error.
  virtual size_t write_some(std::string_view bytes) = 0;
  // Waits up to `limit` for room; returns at once when the port failed.
  virtual void wait_writable(std::chrono::milliseconds limit) = 0;
  // Ends the input (a pipe is closed; a terminal stays open for its other users).
  virtual void close() = 0;
};

// A pseudo-terminal's input (shared with the session's reader and exit waiter).
std::unique_ptr<InputPort> terminal_input(std::shared_ptr<Pty> pty);
// The write end of a pipe; made non-blocking here.
std::unique_ptr<InputPort> pipe_input(UniqueFd fd);

// Made with std::make_shared: the writing thread keeps the writer alive while it runs.
class InputWriter : public std::enable_shared_from_this<InputWriter> {
 public:
  // Starts the thread that writes what was queued; throws Error when none can be made.
  using StartThread = std::function<void(std::function<void()>)>;
  // Bytes queued beyond this are refused: a program that never reads cannot grow memory.
  static constexpr size_t kMaxQueued = 16 * 1024 * 1024;

  InputWriter(std::unique_ptr<InputPort> port, StartThread start);
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Writes `bytes` after everything given before; never waits. Throws, with nothing of `bytes`
  // taken: the port's error when nothing is queued and the write fails; the error that ended
  // the writing thread; the system error EAGAIN when the queue is full; Error "input is
  // closed" after close(); Error "failed to spawn thread" when the rest cannot be queued.
  void write(std::string_view bytes);
  // Drops what is queued and ends the input; later writes are refused. Never waits.
  void close();
  bool closed() const;
  // Bytes waiting to be written.
  size_t queued() const;

 private:
  void drain();

  std::unique_ptr<InputPort> port_;
  StartThread start_;
  mutable std::mutex mutex_;
  std::deque<char> queue_;
  bool draining_ = false;  // the writing thread runs (and owns the port's end)
  bool closed_ = false;
  std::optional<Error> failed_;
};

}  // namespace qb::session
