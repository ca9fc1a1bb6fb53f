// Drawings of a QR symbol, each with a quiet zone of 4 light modules on every side: text for a
// terminal (two module rows per line, in half-block characters) and an SVG picture.
#pragma once

#include <string>

#include "platform/qr/symbol.hpp"

namespace qb::qr {

// The symbol as text: width + 8 characters per line and ⌈(width + 8) / 2⌉ lines joined by "\n",
// none after the last. Each character is a column of two modules, upper over lower: " " both
// light, "▀" upper dark, "▄" lower dark, "█" both dark; the last line of an odd count of rows
// has its lower half light. Dark is the terminal's ink colour, light its background.
std::string terminal_text(const Symbol& symbol);

// The symbol as an SVG document. With N = width + 8 and the module size u = ⌈240 / N⌉, the
// picture is W = u × N units square, never under 240:
//   <?xml version="1.0" standalone="yes"?>\n
//   <svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="W" height="W" viewBox="0 0 W W"
//   shape-rendering="crispEdges"><rect x="0" y="0" width="W" height="W" fill="#fff"/><path
//   fill="#000" d="..."/></svg>
// on two lines (no break inside the svg element, none at the end). The path holds one square
// "M{x} {y}h{u}v{u}h-{u}z" per dark module, row by row from the top, left to right, where x and
// y are the module's top-left corner counted with the quiet zone.
std::string svg(const Symbol& symbol);

}  // namespace qb::qr
