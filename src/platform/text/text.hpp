// Small text helpers shared across the program.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The first `n` characters (Unicode scalar values) of UTF-8 `text`; never splits a character,
// appends nothing. Bytes that are not valid UTF-8 count as one character each.
std::string first_chars(std::string_view text, size_t n);

// The length of the UTF-8 sequence starting at text[i] (i < size), or 0 when it is not a valid
// one (overlong, a surrogate, past U+10FFFF, or cut short).
size_t utf8_length(std::string_view text, size_t i);

// Whether `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// How many bytes at the start of `text` are ASCII (below 0x80); with `json_plain`, how many a JSON
// string carries as they are: ASCII from 0x20 up but the quote and the backslash. Both read a
// machine word at a time, as the program's long texts (file contents in base64) are nearly all
// such bytes.
size_t ascii_prefix(std::string_view text);
size_t json_plain_prefix(std::string_view text);

// An optional "+" then ASCII digits only, no larger than `max`; nothing else (no sign, space or
// other digits) is a number.
std::optional<uint64_t> parse_unsigned(std::string_view text,
                                       uint64_t max = std::numeric_limits<uint64_t>::max());

// `text` with every occurrence of `from` (scanned left to right, not overlapping, not rescanning
// what was put in) replaced by `to`. An empty `from` changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Every piece of `text` between `separator`s, as views into it, empty ones included: "a::b"
// gives "a", "", "b", and an empty text one empty piece (as PATH and host names are read).
std::vector<std::string_view> split(std::string_view text, char separator);

// The fields of a NUL-separated list such as /proc/<pid>/cmdline or environ: a NUL ends each
// field, the last one may lack it, and nothing comes of an empty text.
std::vector<std::string> split_nul_separated(std::string_view text);

}  // namespace qb
