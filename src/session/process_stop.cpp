#include "session/process_stop.hpp"

#include <thread>

namespace qb::session {

namespace {

// Kills the group (also what an ended leader left running) and reaps the leader.
void end_and_reap(ChildProcess& child) {
  try {
    child.kill();
  } catch (const std::exception&) {
  }
  try {
    child.wait();
  } catch (const std::exception&) {
  }
}

bool has_ended(ChildProcess& child) {
  try {
    return child.try_wait().has_value();
  } catch (const std::exception&) {
    return false;  // a failed check counts as still running
  }
}

void stop_terminal(TerminalProcess& p) {
  if (p.child) {
    std::lock_guard lock(p.child->mutex);
    end_and_reap(p.child->child);
  }
  p.writer.reset();
  p.pty.reset();
  p.child.reset();
}

void stop_piped(PipedProcess& p) {
  if (p.stdin) {
    // End of input is a chat agent's signal to finish and exit by itself.
    std::lock_guard lock(p.stdin->mutex);
    p.stdin->fd.reset();
  }
  if (p.child) {
    std::lock_guard lock(p.child->mutex);
    bool ended = false;
    for (int check = 0; check < kPipedStopChecks && !ended; ++check) {
      if (check > 0) std::this_thread::sleep_for(kPipedStopPause);
      ended = has_ended(p.child->child);
    }
    if (!ended) std::this_thread::sleep_for(kPipedStopPause);
    end_and_reap(p.child->child);
  }
  p.stdin.reset();
  p.child.reset();
}

void stop_agent(AgentProcess& p) {
  if (p.child) {
    std::lock_guard lock(p.child->mutex);
    end_and_reap(p.child->child);
  }
  p.child.reset();
  p.connection.reset();
}

}  // namespace

void stop_session_process(SessionProcess process) {
  if (auto* terminal = std::get_if<TerminalProcess>(&process)) {
    stop_terminal(*terminal);
  } else if (auto* piped = std::get_if<PipedProcess>(&process)) {
    stop_piped(*piped);
  } else if (auto* agent = std::get_if<AgentProcess>(&process)) {
    stop_agent(*agent);
  }
}

}  // namespace qb::session
