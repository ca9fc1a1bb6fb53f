/*
 * Opens a file in the memory home and waits for an exclusive flock on it, which lasts as long as
 * the returned descriptor.
 */
#include "memory/summary/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "memory/home_files.hpp"
#include "platform/error.hpp"

namespace qb::memory::summary {

UniqueFd hold_run_lock(const std::filesystem::path& home, std::string_view name) {
  const std::filesystem::path path = home / std::string(name);
  UniqueFd fd = open_home_file(home, path, O_WRONLY);
  // A signal can end the wait with EINTR, so that case waits again; other errors are thrown.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw os_error(errno, "locking " + path.string());
  }
  return fd;
}

}  // namespace qb::memory::summary
