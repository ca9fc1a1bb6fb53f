#include "platform/fs/fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"

namespace qb {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void write_all(int fd, std::string_view data, const std::string& context) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, context);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace qb
