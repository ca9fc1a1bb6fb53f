/*
 * Decodes UTF-8 with ICU and records the byte range of every code point; splitting copies those
 * original bytes, so ill-formed input passes through a split unchanged.
 */
#include "core/learn/text_util.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qb::core::learn {

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative value for an ill-formed sequence but still moves i forward, so the
    // loop ends on any input.
    if (c < 0) c = 0xFFFD;
    out.push_back(CodePoint{static_cast<char32_t>(c), static_cast<size_t>(start), static_cast<size_t>(i - start)});
  }
  return out;
}

bool is_letter_or_digit(char32_t c) {
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::vector<std::string> split_at(std::string_view text, bool (*cut)(char32_t)) {
  std::vector<std::string> out;
  std::string piece;
  for (const CodePoint& cp : code_points(text)) {
    if (cut(cp.value)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is emptied before the next piece is
      // built.
      piece.clear();
    } else {
      piece.append(text.substr(cp.offset, cp.length));
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> split_white(std::string_view text) { return split_at(text, is_white_space); }

}  // namespace qb::core::learn
