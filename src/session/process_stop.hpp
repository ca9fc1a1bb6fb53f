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
#include "platform/proc/pty.hpp"
#include "session/input_writer.hpp"

namespace qb::session {

// What a live record holds of an agent's protocol connection. The protocol client lives in a
// layer above the record (agents/acp) and derives from this; the record keeps it alive until the
// agent is stopped, and agents::acp::connection_of gives the client back to those above.
class AgentConnection {
 public:
  virtual ~AgentConnection() = default;
};

// A child shared between the session and the threads that talk to it.
struct SharedChild {
  explicit SharedChild(ChildProcess c) : child(std::move(c)) {}
  std::mutex mutex;
  ChildProcess child;
};

// A program in a pseudo-terminal. The terminal is shared with the session's output reader and
// exit waiter; the exit waiter is the one that reaps the program.
struct TerminalProcess {
  std::optional<uint32_t> pid;
  std::shared_ptr<Pty> pty;             // resize, kill; read by the output reader
  std::shared_ptr<InputWriter> writer;  // keystrokes, pastes and answers, in order
};

// A coding agent talking over pipes (chat mode).
struct PipedProcess {
  std::shared_ptr<InputWriter> stdin;  // closed once the input is ended
  std::shared_ptr<SharedChild> child;
};

// Waits for a shared child to end without holding its lock (so a stop can kill it meanwhile),
// then reaps it under the lock. Returns its status; throws the system error when waiting fails.
ExitStatus wait_for_shared_child(SharedChild& shared);

// An agent reached through its protocol connection, which owns the agent's child.
struct AgentProcess {
  std::string session_id;
  std::optional<std::string> agent_session_id;  // the agent's own id, once its session is open
  std::shared_ptr<SharedChild> child;           // the connection's child process
  std::shared_ptr<AgentConnection> connection;  // released after the kill
  std::optional<std::string> first_turn_text;   // instructions the first prompt carries
};

// The program of one live session; monostate when it has none.
using SessionProcess = std::variant<std::monostate, TerminalProcess, PipedProcess, AgentProcess>;

// How long a piped program is given to end by itself once its input is closed.
inline constexpr int kPipedStopChecks = 10;
inline constexpr std::chrono::milliseconds kPipedStopPause{100};

// Ends the program and releases its handles. Never fails (system errors are ignored); may block
// about a second for a piped program. A terminal program is killed with its whole terminal
// session and left for its exit waiter to reap. Never call it while holding the registry's mutex.
void stop_session_process(SessionProcess process);

}  // namespace qb::session
