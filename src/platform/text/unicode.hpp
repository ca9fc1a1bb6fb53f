// Unicode rules shared by the whole program: decoding UTF-8 one character at a time, the
// White_Space property, trimming, full lower- and upper-casing (ICU). Texts are UTF-8; a byte that is
// not part of a valid sequence counts as one character, U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Decodes the character at `i` and advances `i` past it; an invalid byte gives U+FFFD and
// advances one byte.
char32_t next_char(std::string_view text, size_t& i);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// `bytes` as UTF-8 text: each ill-formed sequence (its longest valid start, or one byte) becomes
// one U+FFFD, everything else is kept.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing in the root locale (final sigma and expansions included).
std::string lower_full(std::string_view text);
// Full Unicode upper-casing in the root locale ("ß" becomes "SS").
std::string upper_full(std::string_view text);

// Whether `c` is a letter or a digit: the Alphabetic property or a numeric category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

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

}  // namespace qb
