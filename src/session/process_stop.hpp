// The program side of a live session and how it is ended: a terminal program or a protocol
// agent at once, a piped chat agent after closing its input and giving it about a second to
// finish by itself. Every stop ends the program's whole process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/proc/child_process.hpp"

namespace qb::session {

// A child shared between the session and the threads that talk to it.
struct SharedChild {
  explicit SharedChild(ChildProcess c) : child(std::move(c)) {}
  std::mutex mutex;
  ChildProcess child;
};

// The write end of a piped program's standard input; empty once closed.
struct SharedWriter {
  explicit SharedWriter(UniqueFd f) : fd(std::move(f)) {}
  std::mutex mutex;
  UniqueFd fd;
};

// A program in a pseudo-terminal.
struct TerminalProcess {
  std::optional<uint32_t> pid;
  UniqueFd pty;     // the terminal's controlling side
  UniqueFd writer;  // feeds the program's input
  std::shared_ptr<SharedChild> child;
};

// A coding agent talking over pipes (chat mode).
struct PipedProcess {
  std::shared_ptr<SharedWriter> stdin;
  std::shared_ptr<SharedChild> child;
};

// An agent reached through its protocol connection, which owns the agent's child.
struct AgentProcess {
  std::string session_id;
  std::optional<std::string> agent_session_id;  // the agent's own id, once reported
  std::shared_ptr<SharedChild> child;           // the connection's child process
  std::shared_ptr<void> connection;             // released after the kill
};

// The program of one live session; monostate when it has none.
using SessionProcess = std::variant<std::monostate, TerminalProcess, PipedProcess, AgentProcess>;

// How long a piped program is given to end by itself once its input is closed.
inline constexpr int kPipedStopChecks = 10;
inline constexpr std::chrono::milliseconds kPipedStopPause{100};

// Ends the program and releases its handles. Never fails (system errors are ignored); may block
// about a second for a piped program. Never call it while holding the registry's mutex.
void stop_session_process(SessionProcess process);

}  // namespace qb::session
