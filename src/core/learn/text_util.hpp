// Unicode text helpers of the planner and the learning loop: lower-casing, letter and digit
// tests and splitting at white space, all by Unicode's own rules (ICU).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::core {

// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text);

// The code points of a UTF-8 text with their byte offsets; invalid bytes count as U+FFFD.
struct CodePoint {
  char32_t value;
  size_t offset;
  size_t length;
};
std::vector<CodePoint> code_points(std::string_view text);

// Unicode letters and numbers (general categories L* and N*).
bool is_letter_or_digit(char32_t c);
// The White_Space property.
bool is_white(char32_t c);

// Splits at runs of Unicode white space, empty pieces dropped.
std::vector<std::string> split_white(std::string_view text);

}  // namespace qb::core
