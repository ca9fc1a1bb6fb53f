// Unicode helpers of the memory code on top of platform/text/unicode.hpp: letters and numbers, and
// ASCII lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/unicode.hpp"

namespace qb::memory {

// Whether `c` is alphabetic (Unicode Alphabetic) or a number (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c);
// Whether `c` has the Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

// ASCII letters made lower case, everything else unchanged.
std::string lower_ascii(std::string_view text);

}  // namespace qb::memory
