/*
 * Owns descriptors and moves bytes through them: read_some and write_some retry on EINTR, and
 * read_all and write_all loop over them until done or failed.
 */
#include "platform/fs/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.hpp"

namespace qb {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it should keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Emptied so that a later reset() cannot close a number the system has since reused.
  fd_ = -1;
}

void reserve_descriptors(size_t count) {
  rlimit limit{};
  if (count == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY) count = std::min<size_t>(count, static_cast<size_t>(limit.rlim_cur));
  if (count == 0) return;
  // A copy of a descriptor at the table's last place grows the table once to fit it.
  const UniqueFd any{::open("/", O_PATH | O_CLOEXEC)};
  if (!any) return;
  // Takes the lowest free number from count - 1 up: for 1024, that is 1023 or higher.
  const UniqueFd last{::fcntl(any.get(), F_DUPFD_CLOEXEC, static_cast<int>(std::min<size_t>(count - 1, INT32_MAX)))};
}

ssize_t read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

int read_all(int fd, std::string& out, size_t most) {
  char buffer[65536];
  while (out.size() <= most) {
    // Bytes already in out count: with most 10 and 4 held, room is 7, so out stops at 11.
    const size_t room = std::min(sizeof buffer, most + 1 - out.size());
    const ssize_t n = read_some(fd, std::span<char>(buffer, room));
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

ssize_t write_some(int fd, std::string_view data, WriteBy by) {
  const int flags = by == WriteBy::send_nowait ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
  for (;;) {
    const ssize_t n = by == WriteBy::write ? ::write(fd, data.data(), data.size())
                                           : ::send(fd, data.data(), data.size(), flags);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void write_all(int fd, std::string_view data, const std::string& context, WriteBy by) {
  while (!data.empty()) {
    const ssize_t n = write_some(fd, data, by);
    // Earlier bytes stay written; a full socket under send_nowait also ends here, with EAGAIN.
    if (n < 0) throw os_error(errno, context);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace qb
