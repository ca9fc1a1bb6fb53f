#include "memory/summary/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "platform/error.hpp"

namespace qb::memory::summary {

UniqueFd hold_run_lock(const std::filesystem::path& home, std::string_view name) {
  std::filesystem::create_directories(home);
  const std::filesystem::path path = home / std::string(name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw os_error(errno, "opening " + path.string());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw os_error(errno, "locking " + path.string());
  }
  return fd;
}

}  // namespace qb::memory::summary
