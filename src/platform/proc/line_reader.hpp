// Lines read off a pipe, for programs that speak one message a line. A line may be long, but not
// without bound: a program that writes without line feeds cannot grow our memory past the limit
// the caller chooses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qb {

class LineReader {
 public:
  // Read size of one read(2).
  static constexpr size_t kReadSize = 8192;
  // What happens to a line longer than the limit: dropped whole, or its last `max_line` bytes
  // kept (for error output, whose end matters most).
  enum class Overlong { drop, keep_end };

  // Reads `fd`, which the caller keeps open and owns, through a buffer of kReadSize bytes.
  LineReader(int fd, size_t max_line, Overlong overlong = Overlong::drop);

  struct Line {
    std::string text;  // without its "\n" and one "\r" before it
    bool cut = false;  // longer than the limit: empty (drop) or its last bytes (keep_end)
  };
  // The next line; a last line without a "\n" counts once the input ends. Nothing at the end of
  // the input or after a read error (EINTR is retried). Never throws for the input's content.
  std::optional<Line> next();

 private:
  bool fill();

  int fd_;
  size_t max_line_;
  Overlong overlong_;
  std::string pending_;  // bytes read but not yet handed out
  size_t scanned_ = 0;   // pending_[0, scanned_) holds no "\n"
  bool cut_ = false;     // the line being read has already passed the limit
  bool ended_ = false;
};

}  // namespace qb
