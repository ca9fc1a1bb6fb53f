#include "platform/text/text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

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

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte of `word` that is zero; nothing when none is, though when one is,
// bytes after it may be marked too (a borrow carries), which only the first one's finders mind.
uint64_t zero_bytes(uint64_t word) { return (word - kEachByte) & ~word & kHighBits; }

// The length of the prefix of `text` whose bytes `is_plain` accepts; `word_is_plain` accepts a
// word of eight of them when all of its bytes are plain.
template <typename WordTest, typename ByteTest>
size_t plain_prefix(std::string_view text, WordTest word_is_plain, ByteTest is_plain) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (!word_is_plain(word)) break;
  }
  while (i < text.size() && is_plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

}  // namespace

size_t ascii_prefix(std::string_view text) {
  return plain_prefix(
      text, [](uint64_t word) { return (word & kHighBits) == 0; }, [](unsigned char c) { return c < 0x80; });
}

size_t json_plain_prefix(std::string_view text) {
  return plain_prefix(
      text,
      [](uint64_t word) {
        // A byte below 0x20 borrows when 0x20 is taken from it; the bytes at 0x80 and above,
        // whose high bit is set already, are caught by the test of the high bits.
        const uint64_t low = (word - 0x20 * kEachByte) & ~word & kHighBits;
        const uint64_t marks = (word & kHighBits) | low | zero_bytes(word ^ ('"' * kEachByte)) |
                               zero_bytes(word ^ ('\\' * kEachByte));
        return marks == 0;
      },
      [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; });
}

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII, nearly every byte of the program's texts, is a character of its own.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i += ascii_prefix(text.substr(i));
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

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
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
