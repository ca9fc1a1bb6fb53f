#include "platform/terminal/char_width.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

namespace qb::terminal {
namespace {

int width_from_icu(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  if (c == 0x00AD) return 1;  // SOFT HYPHEN is shown where it stands
  int8_t type = u_charType(u);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  if ((c >= 0x1160 && c <= 0x11FF) || c == 0x200B) return 0;
  int eaw = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
  return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

// The Basic Multilingual Plane as a table of widths, filled once: almost every character an
// agent prints is there, and a table read is much cheaper than two property look-ups.
struct BmpTable {
  std::array<uint8_t, 0x10000> width{};
  BmpTable() {
    for (char32_t c = 0; c < 0x10000; ++c) width[c] = static_cast<uint8_t>(width_from_icu(c));
  }
};

}  // namespace

int char_width(char32_t c) {
  if (c < 0x7F) return 1;
  if (c < 0x10000) {
    static const BmpTable table;
    return table.width[c];
  }
  return width_from_icu(c);
}

}  // namespace qb::terminal
