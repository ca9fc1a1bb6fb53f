// Unicode helpers of the memory code: white space trimming, letters and numbers, full lower-casing.
// Texts are UTF-8; bytes that are not valid UTF-8 count as one non-space, non-letter character each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::memory {

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Whether `c` is alphabetic (Unicode Alphabetic) or a number (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c);

// `text` without Unicode white space at both ends.
std::string_view trim_space(std::string_view text);
// Full Unicode lower-casing (final sigma included).
std::string lower_full(std::string_view text);
// ASCII letters made lower case, everything else unchanged.
std::string lower_ascii(std::string_view text);

// Decodes the character at `i`, advancing `i`; an invalid byte gives U+FFFD and advances one byte.
char32_t next_char(std::string_view text, size_t& i);

// The maximal runs of characters for which `keep` holds, in order.
template <typename Keep>
std::vector<std::string_view> runs_of(std::string_view text, Keep keep) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = next_char(text, i);
    bool k = keep(c);
    if (k && start == std::string_view::npos) start = at;
    if (!k && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace qb::memory
