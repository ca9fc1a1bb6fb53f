/*
 * Opens a file, checks its kind on the descriptor and reads it with a cap, relying on the size
 * seen at opening only as a hint.
 */
#include "session/workspace/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qb::session::workspace {

std::optional<RegularFile> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  RegularFile file{UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)), {}};
  if (!file.fd || ::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) return std::nullopt;
  int flags = ::fcntl(file.fd.get(), F_GETFL);
  // Only the open had to be non-blocking; later reads use the normal mode.
  if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

std::optional<std::string> read_prefix(const RegularFile& file, size_t limit) {
  std::string out;
  // The spare byte lets end of file show without growing the buffer: 100 bytes get room for 101,
  // and the second read returns 0.
  out.resize(std::min<size_t>(limit, static_cast<size_t>(file.st.st_size) + 1));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2 + 4096));
    }
    ssize_t n = ::pread(file.fd.get(), out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t limit) {
  std::optional<RegularFile> file = open_regular_file(path);
  if (!file || static_cast<uint64_t>(file->st.st_size) > limit) return std::nullopt;
  // One byte above the limit is asked for, so a file that grew after it was opened is refused
  // instead of cut.
  std::optional<std::string> content = read_prefix(*file, limit + 1);
  if (!content || content->size() > limit) return std::nullopt;
  return content;
}

}  // namespace qb::session::workspace
