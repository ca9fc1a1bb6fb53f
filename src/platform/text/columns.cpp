/*
 * Every width here rests on char_count, which steps through the text with next_char, so padding,
 * clipping and wrapping agree on what one character is.
 */
#include "platform/text/columns.hpp"

#include <sys/ioctl.h>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb {

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  const size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  const size_t n = char_count(text);
  std::string out(n < width ? width - n : 0, ' ');
  out += text;
  return out;
}

std::string clip_chars(std::string_view text, size_t n) {
  if (char_count(text) <= n) return std::string(text);
  // Returns before n - 1 below can wrap around to a huge count.
  if (n == 0) return "";
  return first_chars(text, n - 1) + "\u2026";
}

std::vector<std::string> wrap_words(std::string_view text, size_t width) {
  std::vector<std::string> lines(1);
  size_t used = 0;  // characters on the last line
  for (std::string_view word : split(text, ' ')) {
    // Leading, trailing and repeated spaces give empty words; skipping them leaves single spaces
    // between words.
    if (word.empty()) continue;
    const size_t n = char_count(word);
    // The 1 is the joining space. With width 5, "ab cd efg" fills the first line exactly (2 + 1 +
    // 2), then "efg" starts another. Testing used > 0 keeps an overlong first word from leaving an
    // empty line before it.
    if (used > 0 && used + 1 + n > width) {
      lines.emplace_back();
      used = 0;
    }
    if (used > 0) {
      lines.back() += ' ';
      ++used;
    }
    lines.back() += word;
    used += n;
  }
  return lines;
}

std::optional<size_t> terminal_columns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

}  // namespace qb
