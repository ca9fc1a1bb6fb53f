// Unicode text helpers of the planner and the learning loop on top of platform/text/unicode.hpp:
// code points with their offsets, letter and digit tests and splitting into pieces (ICU).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/unicode.hpp"

namespace qb::core::learn {

// The code points of a UTF-8 text with their byte offsets; invalid bytes count as U+FFFD.
struct CodePoint {
  char32_t value;
  size_t offset;
  size_t length;
};
std::vector<CodePoint> code_points(std::string_view text);

// Unicode letters and numbers (general categories L* and N*).
bool is_letter_or_digit(char32_t c);

// Splits at runs of the code points `cut` holds, empty pieces dropped.
std::vector<std::string> split_at(std::string_view text, bool (*cut)(char32_t));

// Splits at runs of Unicode white space, empty pieces dropped.
std::vector<std::string> split_white(std::string_view text);

}  // namespace qb::core::learn
