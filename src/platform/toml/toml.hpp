// The one way into toml++: header-only, with the TOML 1.1 features switched on, so every
// translation unit sees the same configuration. Include this, never <toml++/toml.h> itself.
// Also the reader and writer that turn toml++'s results into the program's errors and texts.
#pragma once

#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#endif
#ifndef TOML_ENABLE_UNRELEASED_FEATURES
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#endif

#include <toml++/toml.h>

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qb {

// "line {}, column {}: {what}" for a place in a TOML document; the wording of parse and
// type errors alike, so a reader always learns where the fault is.
inline std::string toml_error_text(const toml::source_position& at, std::string_view what) {
  return fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column, what);
}

// Parses `text` as a TOML document. Throws Error(toml_error_text(...)) on a syntax fault,
// a key defined twice and the like.
inline toml::table parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw Error(toml_error_text(e.source().begin, e.description()));
  }
}

// The document as TOML text: keys in sorted order, sub-tables as [sections], a final line break.
// Keys are bare when ASCII letters, digits, '_' and '-' hold them, else quoted; a string is a
// literal ('...' or '''...''') when one can hold it, else a basic string with escapes. The text is
// parsed again before it is returned. Throws Error("a TOML key or string must be UTF-8 text"),
// Error("the TOML text would not read back: {parse error}") (a date with no such day, say) and
// Error("the TOML text would read back differently") when it would not give `table` again.
std::string toml_text(const toml::table& table);

// Whether two TOML values are the same: the same types, keys and values (a float NaN is the same
// as NaN; 0.0 and -0.0 differ). Formats (inline or not, hex or decimal) are not compared.
bool same_toml(const toml::node& a, const toml::node& b);

}  // namespace qb
