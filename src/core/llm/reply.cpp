#include "core/llm/reply.hpp"

#include <string>

namespace qb::core {
namespace {

// Decodes the UTF-8 character at `i` (advancing `i`); invalid bytes count as themselves.
char32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    if (!is_white_space(next_char(text, i))) break;
    start = i;
  }
  text.remove_prefix(start);
  // From the end: step back to the start of the last character and test it.
  while (!text.empty()) {
    size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           text.size() - begin < 4)
      --begin;
    size_t i = begin;
    char32_t c = next_char(text, i);
    if (i != text.size()) {  // not one whole character: the last byte stands alone
      begin = text.size() - 1;
      c = static_cast<unsigned char>(text[begin]);
    }
    if (!is_white_space(c)) break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

nlohmann::json parse_reply(std::string_view text) {
  static constexpr std::string_view kThinkEnd = "</think>";
  static constexpr std::string_view kFence = "```";
  if (auto at = text.rfind(kThinkEnd); at != std::string_view::npos)
    text.remove_prefix(at + kThinkEnd.size());
  text = trim_unicode_space(text);
  std::string_view candidate;
  bool has_candidate = false;
  if (text.substr(0, 7) == "```json") {
    candidate = text.substr(7);
    has_candidate = true;
  } else if (text.substr(0, 3) == kFence) {
    candidate = text.substr(3);
    has_candidate = true;
  }
  if (has_candidate && candidate.size() >= kFence.size() &&
      candidate.substr(candidate.size() - kFence.size()) == kFence) {
    candidate.remove_suffix(kFence.size());
    text = candidate;
  }
  text = trim_unicode_space(text);
  try {
    return qb::parse_json_strict(text);
  } catch (const qb::Error& e) {
    qb::fail("model output is not valid JSON: {}", e.chain_text());
  }
}

namespace detail {
void schema_mismatch(const std::string& why) { qb::fail("output did not match schema: {}", why); }
}  // namespace detail

}  // namespace qb::core
