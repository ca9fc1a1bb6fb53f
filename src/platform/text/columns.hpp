// Text laid out in columns for the terminal: widths, padding and clipping count characters
// (Unicode scalar values), so columns line up for one-cell characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The lines of `text` wrapped at spaces to at most `width` characters each: words are kept
// whole (a longer word has a line of its own) and the spaces where a line breaks are dropped.
// An empty text is one empty line.
std::vector<std::string> wrap_words(std::string_view text, size_t width);

// The width of the terminal open on `fd`, in character cells; nothing when it is no terminal
// (a pipe, a file) or does not say.
std::optional<size_t> terminal_columns(int fd);

}  // namespace qb
