#include "platform/text/text.hpp"

#include <unicode/utf8.h>

#include <algorithm>

namespace qb {

size_t utf8_length(std::string_view text, size_t i) {
  // ICU's decoder, over at most the four bytes one character can take.
  const int32_t window = static_cast<int32_t>(std::min<size_t>(4, text.size() - i));
  int32_t end = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data() + i), end, window, c);
  return c < 0 ? 0 : static_cast<size_t>(end);
}

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) {
    size_t len = utf8_length(text, i);
    i += len ? len : 1;
  }
  return std::string(text.substr(0, i));
}

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII, nearly every byte of the program's texts, is a character of its own.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8_length(text, i);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string> split_nul_separated(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t done = 0;
  for (size_t at; (at = text.find(from, done)) != std::string_view::npos; done = at + from.size()) {
    out.append(text, done, at - done);
    out += to;
  }
  out.append(text, done);
  return out;
}

}  // namespace qb
