#include "platform/proc/line_reader.hpp"

#include "platform/fs/fd.hpp"

namespace qb {

namespace {
constexpr size_t kShrinkAbove = 1024 * 1024;
}

LineReader::LineReader(int fd, size_t max_line, Overlong overlong) : fd_(fd), max_line_(max_line), overlong_(overlong) {}

bool LineReader::fill() {
  if (ended_) return false;
  char buffer[kReadSize];
  ssize_t n = read_some(fd_, buffer);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  pending_.append(buffer, size_t(n));
  return true;
}

std::optional<LineReader::Line> LineReader::next() {
  for (;;) {
    size_t end = pending_.find('\n', scanned_);
    if (end != std::string::npos || (ended_ && (!pending_.empty() || cut_))) {
      Line line;
      const bool at_end = end == std::string::npos;
      line.text = pending_.substr(0, at_end ? pending_.size() : end);
      pending_.erase(0, at_end ? pending_.size() : end + 1);
      scanned_ = 0;
      // A long line's room is given back once it has been handed out.
      if (pending_.capacity() > kShrinkAbove && pending_.size() < pending_.capacity() / 4) pending_.shrink_to_fit();
      if (!at_end && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      line.cut = cut_ || line.text.size() > max_line_;
      cut_ = false;
      if (line.cut) {
        if (overlong_ == Overlong::drop) line.text.clear();
        else if (line.text.size() > max_line_) line.text.erase(0, line.text.size() - max_line_);
      }
      return line;
    }
    scanned_ = pending_.size();
    // No line feed within the limit: this line is cut. Dropped bytes are let go at once; kept
    // ones are trimmed once twice the limit has built up, so each byte is moved about once.
    if (pending_.size() > max_line_) {
      cut_ = true;
      if (overlong_ == Overlong::drop) {
        pending_ = std::string();
      } else if (pending_.size() > 2 * max_line_) {
        pending_.erase(0, pending_.size() - max_line_);
      }
      scanned_ = pending_.size();
    }
    if (!fill()) {
      if (pending_.empty() && !cut_) return std::nullopt;
    }
  }
}

}  // namespace qb
