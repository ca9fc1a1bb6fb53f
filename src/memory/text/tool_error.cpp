/*
 * Condenses multi-line tool output into one bounded line, reading only as many lines as the limit
 * needs.
 */
#include "memory/text/tool_error.hpp"

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::text {

namespace {
constexpr size_t kMaxChars = 300;

size_t chars(std::string_view text) {
  size_t n = 0;
  // next_char moves `i` forward itself. Counting characters, not bytes, makes "é" count once.
  for (size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}
}  // namespace

std::string summarize_tool_error(std::string_view output) {
  std::string summary;
  size_t start = 0;
  // After a final newline `start` equals the size; that last empty line is skipped and the loop
  // ends.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty() && !line.starts_with("Exit code")) {
      if (!summary.empty()) summary += ' ';
      summary += line;
      // May overshoot: 290 characters plus a space and a 50-character line make 341, which the
      // final cut brings to 300.
      if (chars(summary) >= kMaxChars) break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return first_chars(summary, kMaxChars);
}

}  // namespace qb::memory::text
