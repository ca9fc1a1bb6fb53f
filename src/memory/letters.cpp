/*
 * Classifies single code points through ICU's property tables and lower-cases ASCII one byte at a
 * time, keeping no state.
 */
#include "memory/letters.hpp"

#include <unicode/uchar.h>

namespace qb::memory {

bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // UTF-8 multi-byte characters use only bytes from 0x80 up, so the range test leaves them intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qb::memory
