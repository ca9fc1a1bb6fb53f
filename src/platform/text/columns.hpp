// Text laid out in columns for the terminal: widths, padding and clipping count characters
// (Unicode scalar values), so columns line up for one-cell characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

// The number of characters; an invalid byte counts as one.
size_t char_count(std::string_view text);
// The text followed by spaces up to `width` characters; a longer text is left whole.
std::string pad_right(std::string_view text, size_t width);
// Spaces up to `width` characters, then the text; a longer text is left whole.
std::string pad_left(std::string_view text, size_t width);
// A text longer than `n` characters becomes its first n - 1 characters and "…", n in all;
// a shorter one is left as it is.
std::string clip_chars(std::string_view text, size_t n);

}  // namespace qb
