/*
 * next scans buffered bytes for a newline and refills only when start_ meets end_, so bytes after
 * one line wait for the next call.
 */
#include "cli/mcp/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"

namespace qb::cli::mcp {

bool LineReader::fill() {
  if (eof_) return false;
  ssize_t n = read_some(fd_, buffer_);
  if (n < 0) fail("reading standard input: {}", std::strerror(errno));
  start_ = 0;
  end_ = static_cast<size_t>(n);
  if (n == 0) eof_ = true;
  return n > 0;
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  bool any = false, too_long = false;
  for (;;) {
    if (start_ == end_ && !fill()) break;
    any = true;
    const char* begin = buffer_.data() + start_;
    const void* nl = std::memchr(begin, '\n', end_ - start_);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : end_ - start_;
    if (!too_long) {
      // With a cap of 5, pieces of 4 and 3 bytes drop the line, while exactly 5 are kept. A
      // trailing "\r" counts, as it is removed later.
      if (line.size() + take > max_line_) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(begin, take);
      }
    }
    start_ += take;
    if (nl) {
      ++start_;
      if (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
      return too_long ? Status::too_long : Status::line;
    }
  }
  // any separates an unterminated last line from input already used up.
  if (!any) return Status::end;
  return too_long ? Status::too_long : Status::line;
}

}  // namespace qb::cli::mcp
