/*
 * Wraps ICU's character properties, UTF-8 decoding and case mapping for string views. Trimming is
 * built on next_char, which gives malformed bytes a fixed replacement instead of failing. ICU
 * takes 32-bit lengths here, so texts must stay below 2 GiB.
 */
#include "memory/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qb::memory {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// `i` must be less than the text's size, since U8_NEXT reads a byte before it checks the end.
char32_t next_char(std::string_view text, size_t& i) {
  UChar32 c = 0;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  // U8_NEXT may have moved past several bytes of a broken sequence, so its position is dropped and
  // `i` advances by one.
  if (c < 0) {
    i = i + 1;
    return 0xFFFD;
  }
  i = static_cast<size_t>(pos);
  return static_cast<char32_t>(c);
}

std::string_view trim_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    char32_t c = next_char(text, next);
    if (!is_white_space(c)) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The bytes from `start` must decode to one character ending exactly at `end`; otherwise the
    // tail is malformed and trimming stops.
    size_t probe = start;
    char32_t c = next_char(text, probe);
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower_full(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the machine's language settings. Lower-casing
  // can change the byte length, so offsets into the result do not fit the original.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qb::memory
