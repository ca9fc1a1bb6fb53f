// Lines of a file descriptor read through an 8 KiB buffer, with a cap on how much of one line
// is held: a longer line is read to its end and reported as too long, never kept whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qb::cli::mcp {

class LineReader {
 public:
  enum class Status { line, too_long, end };

  LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line), buffer_(8192) {}

  // The next line without its "\n" and one "\r" before it; a last line without "\n" is still a
  // line. Throws the read error.
  Status next(std::string& line);

 private:
  bool fill();

  int fd_;
  size_t max_line_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace qb::cli::mcp
