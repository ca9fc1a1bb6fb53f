/*
 * Reads a regular file from a computed offset to its end, drops the cut first line, repairs the
 * encoding and passes the text to the caller's reader.
 */
#include "session/transcript_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/fd.hpp"
#include "platform/text/unicode.hpp"

namespace qb::session {

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, uint64_t budget,
                                       const TranscriptReader& reader) {
  // O_NONBLOCK: a FIFO put in a transcript's place must not hold the reader up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // With a budget of 100, a 250-byte file is read from 150, a 100-byte one from 0.
  const uint64_t from = size > budget ? size - budget : 0;
  std::string bytes;
  char buffer[65536];
  // Runs until end of file, not to `size`, so bytes appended meanwhile are included and can exceed
  // the budget.
  for (off_t at = static_cast<off_t>(from);;) {
    ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  std::string_view text = bytes;
  // A cut exactly at a line start still loses that whole line.
  if (from > 0) {
    size_t line_feed = text.find('\n');
    if (line_feed != std::string_view::npos) text.remove_prefix(line_feed + 1);
  }
  return FileTail{reader(utf8_lossy(text)), from > 0};
}

}  // namespace qb::session
