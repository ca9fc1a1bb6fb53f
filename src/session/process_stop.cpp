#include "session/process_stop.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/error.hpp"

namespace qb::session {

namespace {

bool has_ended(ChildProcess& child) {
  try {
    return child.try_wait().has_value();
  } catch (const std::exception&) {
    return false;  // a failed check counts as still running
  }
}

void stop_terminal(TerminalProcess& p) {
  if (p.writer) p.writer->close();
  if (p.pty) {
    try {
      p.pty->kill(SIGKILL);
    } catch (const std::exception&) {
      // Its group is gone already, or cannot be signalled: the pty is released below either way.
    }
  }
  p.writer.reset();
  p.pty.reset();
}

void stop_piped(PipedProcess& p) {
  // End of input is a chat agent's signal to finish and exit by itself.
  if (p.stdin) p.stdin->close();
  if (p.child) {
    std::lock_guard lock(p.child->mutex);
    bool ended = false;
    for (int check = 0; check < kPipedStopChecks && !ended; ++check) {
      if (check > 0) std::this_thread::sleep_for(kPipedStopPause);
      ended = has_ended(p.child->child);
    }
    if (!ended) std::this_thread::sleep_for(kPipedStopPause);
    p.child->child.kill_and_reap();  // the group too: what an ended leader left running
  }
  p.stdin.reset();
  p.child.reset();
}

void stop_agent(AgentProcess& p) {
  if (p.child) {
    std::lock_guard lock(p.child->mutex);
    p.child->child.kill_and_reap();
  }
  p.child.reset();
  p.connection.reset();
}

}  // namespace

ExitStatus wait_for_shared_child(SharedChild& shared) {
  const pid_t pid = shared.child.pid();
  siginfo_t info{};
  // Not reaped here: the status is collected under the lock, where kill() and the stop's own
  // wait see it too. A stop that reaped first leaves ECHILD, and its status is the one kept.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno != ECHILD) throw os_error(errno, "waiting for process " + std::to_string(pid));
    break;
  }
  std::lock_guard lock(shared.mutex);
  return shared.child.wait();
}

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
