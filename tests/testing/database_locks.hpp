// What the kernel records of a process's SQLite databases, for tests that look for code opening a
// database file behind SQLite's back. A connection in WAL mode holds the file's shared lock and
// a descriptor of its -shm file for as long as it is open; code of the process that opens and
// closes the database file by itself drops that lock (POSIX locks belong to the process, and
// any close of the file drops them all), and the last other process to close then deletes the
// -wal and -shm files under the connection. Both show in /proc: a database whose -shm is open
// without the process's lock on the database, and a -wal or -shm open after its deletion.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/poll.hpp"

namespace qb::testing {

// The files `pid` has open, as /proc shows their paths (" (deleted)" after a removed one).
inline std::vector<std::string> open_file_paths(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code read_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), read_ec);
    if (!read_ec) out.push_back(target.string());
  }
  return out;
}

// The files on which `pid` holds a POSIX lock, as "major:minor:inode" the way /proc/locks writes
// them (hexadecimal device numbers).
inline std::set<std::string> posix_locked_files(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, owner, file;
    words >> number >> kind;
    if (kind == "->") words >> kind;  // a waiter, listed under the lock it waits for
    words >> mode >> access >> owner >> file;
    if (kind == "POSIX" && owner == std::to_string(pid)) out.insert(file);
  }
  return out;
}

inline std::string lock_file_key(const struct stat& st) {
  return fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
}

// The paths of the files `pid` had open both before and after `between` ran: the process's
// connections can open and close while it is looked at, and only a file open on both sides was
// open while `between` read the locks.
template <typename Between>
std::vector<std::string> paths_open_throughout(pid_t pid, Between between) {
  const std::vector<std::string> before = open_file_paths(pid);
  between();
  const std::vector<std::string> after = open_file_paths(pid);
  const std::multiset<std::string> later(after.begin(), after.end());
  std::vector<std::string> out;
  for (const std::string& path : before)
    if (later.contains(path)) out.push_back(path);
  return out;
}

// Each way in which `pid`'s SQLite connections lost their hold, one line each: an empty list
// when every database whose -shm it has open is locked by it and none of its -wal or -shm files
// was deleted under it, in one reading: a file counts only if it was open both before and after
// the locks were read. database_lock_faults keeps only the faults that last.
inline std::vector<std::string> database_lock_faults_once(pid_t pid) {
  std::vector<std::string> faults;
  std::set<std::string> locked;
  const std::vector<std::string> paths = paths_open_throughout(pid, [&] { locked = posix_locked_files(pid); });
  std::set<std::string> databases;
  for (const std::string& path : paths) {
    for (const char* gone : {"-wal (deleted)", "-shm (deleted)"})
      if (path.ends_with(gone)) faults.push_back(path + " is still open");
    if (path.ends_with("-shm")) databases.insert(path.substr(0, path.size() - 4));
  }
  for (const std::string& db : databases) {
    struct stat st {};
    bool held = false;
    for (const std::string& path : paths) held = held || path == db;
    if (!held || ::stat(db.c_str(), &st) != 0) continue;  // a -shm alone: the connection is closing
    if (!locked.contains(lock_file_key(st))) faults.push_back(db + " is open without the process's lock on it");
  }
  return faults;
}

inline std::vector<std::string> database_lock_faults(pid_t pid) {
  std::vector<std::string> lasting = database_lock_faults_once(pid);
  // A connection that is opening or closing holds its -shm without the database's lock for a
  // moment; a lock that was really lost never comes back, and a deleted file never returns. So a
  // fault counts once it has lasted through every reading of up to two seconds: the wait ends at
  // once when the first reading is clean, or as soon as the process's files settle.
  if (lasting.empty()) return lasting;
  const bool settled = poll_until(
      [&] {
        const std::vector<std::string> now = database_lock_faults_once(pid);
        std::erase_if(lasting, [&](const std::string& f) { return std::find(now.begin(), now.end(), f) == now.end(); });
        return lasting.empty();
      },
      std::chrono::seconds(2));
  if (settled) return {};
  return lasting;
}

}  // namespace qb::testing
