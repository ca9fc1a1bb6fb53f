/*
 * Holds at most one inhibitor child and brings it in line with the wanted state on each apply,
 * under a mutex shared with running and the destructor.
 */
#include "session/live/keep_awake.hpp"

#include <unistd.h>

#include <string>
#include <vector>

namespace qb::session::live {
namespace {

// An empty try_wait result means the child has not ended yet.
bool alive(std::optional<ChildProcess>& child) {
  if (!child) return false;
  try {
    return !child->try_wait().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void end(std::optional<ChildProcess>& child) {
  if (!child) return;
  child->kill_and_reap();
  child.reset();
}

}  // namespace

std::vector<std::string> keep_awake_command() {
  return {"systemd-inhibit", "--what=idle:sleep",   "--who=Quillbarrow", "--why=Coding agents are at work",
          "--mode=block",    "tail",                "--pid=" + std::to_string(::getpid()),
          "-f",              "/dev/null"};
}

KeepAwake::~KeepAwake() {
  std::lock_guard lock(mutex_);
  end(child_);
}

void KeepAwake::apply(bool want) {
  std::lock_guard lock(mutex_);
  bool runs = alive(child_);
  if (want == runs) return;
  // With want set, this is reached only when no child counts as running: it clears away one that
  // ended by itself before a new one takes its place.
  end(child_);
  if (!want) return;
  SpawnOptions options;
  options.argv = keep_awake_command();
  options.discard_stderr = true;
  try {
    child_.emplace(ChildProcess::spawn(options));
  } catch (const std::exception&) {
    child_.reset();
  }
}

bool KeepAwake::running() {
  std::lock_guard lock(mutex_);
  return alive(child_);
}

}  // namespace qb::session::live
