// What this test process runs, as the kernel lists it in /proc: its threads, the processes it
// started and has not reaped, and the system call a thread of it is blocked in. For tests that
// show a call started nothing (a thread or a process exists from the moment the call that makes
// it returns) or that act once another thread is waiting.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace qb::testing {

// The ids of this process's threads.
inline std::set<pid_t> own_threads() {
  std::set<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
  return ids;
}

// The processes this one started and has not reaped, zombies included.
inline std::set<pid_t> own_children() {
  std::set<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t id; in >> id;) ids.insert(id);
  }
  return ids;
}

// The number of the system call that thread `tid` of this process is blocked in (SYS_futex while
// it waits for a lock or a condition); -1 while it runs or when there is no such thread.
inline long thread_blocked_in(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  if (!(in >> call)) return -1;  // "running"
  return call;
}

// Whether thread `tid` of this process is inside a sleep call (nanosleep, clock_nanosleep): a
// pause between the tries of a lock or a busy database.
inline bool thread_pausing(pid_t tid) {
  const long call = thread_blocked_in(tid);
#ifdef SYS_nanosleep
  if (call == SYS_nanosleep) return true;
#endif
  return call == SYS_clock_nanosleep;
}

}  // namespace qb::testing
