/*
 * Walks /proc once, keeps the numbered entries owned by the effective user, and reads the session
 * id from each one's stat line to compare it with the wanted one.
 */
#include "platform/proc/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proc/proc_stat.hpp"

namespace qb {
namespace {

// The session id in /proc/<pid>/stat.
bool read_session_id(int dir_fd, const char* name, pid_t& out) {
  std::string path = std::string(name) + "/stat";
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  // The session id stands near the start of the line, so a line cut at 1023 bytes still yields it.
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::optional<ProcStatLine> line = split_proc_stat(std::string_view(buffer, static_cast<size_t>(n)));
  // The session is the 6th field: after state, ppid and pgrp.
  if (!line || line->fields.size() < 4) return false;
  // The field is a view with no terminating null, which strtol needs, hence the copy.
  out = static_cast<pid_t>(std::strtol(std::string(line->fields[3]).c_str(), nullptr, 10));
  return true;
}

}  // namespace

std::vector<pid_t> processes_in_session(pid_t session) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  const uid_t me = ::geteuid();
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    struct stat st {};
    // A process that ended since readdir returned its name fails here and is skipped.
    if (::fstatat(::dirfd(dir), name, &st, 0) != 0 || st.st_uid != me) continue;
    pid_t sid = 0;
    if (read_session_id(::dirfd(dir), name, sid) && sid == session) {
      out.push_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace qb
