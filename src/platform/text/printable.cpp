/*
 * Filters text in one pass, copying plain ASCII byte by byte and judging the rest as decoded
 * characters through next_char and steers_terminal. The two plain forms share printable_form; the
 * JSON form has its own loop because it writes escapes, which keep the value, instead of
 * replacements.
 */
#include "platform/text/printable.hpp"

#include <fmt/format.h>

#include "platform/text/unicode.hpp"

namespace qb {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool steers_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

std::string printable_form(std::string_view text, bool lines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (lines && (b == '\n' || b == '\t')) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Only the carriage return is skipped; the next round keeps the line feed. A lone one falls
    // through and is replaced: "a\r\nb\rc" keeps its line break but shows U+FFFD between b and c.
    if (lines && b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t c = next_char(text, i);
    // U+FFFD also stands for a byte that is not UTF-8, which must not go out as it is.
    if (c == 0xFFFD || steers_terminal(c)) out += kReplacement;
    else out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return printable_form(text, false); }

std::string printable_lines(std::string_view text) { return printable_form(text, true); }

std::string printable_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (size_t i = 0; i < json_text.size();) {
    const unsigned char b = static_cast<unsigned char>(json_text[i]);
    if (b < 0x7F) {
      out += static_cast<char>(b);  // structure, or string text the writer escaped already
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t c = next_char(json_text, i);
    // A genuine U+FFFD takes three bytes and is copied as it stands; a length of one marks an
    // invalid byte. Four hex digits are enough below, since steers_terminal accepts nothing above
    // U+2069.
    if (c == 0xFFFD && i - start == 1) out += "\\ufffd";
    else if (steers_terminal(c)) out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    else out.append(json_text.substr(start, i - start));
  }
  return out;
}

}  // namespace qb
