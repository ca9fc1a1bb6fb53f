/*
 * Draws a symbol as terminal text or as SVG, both from the same module grid and margin. The text
 * asks for margin modules like any others, while the SVG paints a white background and offsets
 * only the dark modules.
 */
#include "platform/qr/render.hpp"

#include <fmt/format.h>

#include <iterator>

namespace qb::qr {
namespace {

constexpr int kQuietZone = 4;

// Whether the module at (row, col) of the picture with its quiet zone is dark.
bool dark_with_margin(const Symbol& symbol, int row, int col) {
  // Shifts to the symbol's own coordinates; the range test must come before `dark`, which indexes
  // without a check.
  row -= kQuietZone;
  col -= kQuietZone;
  return row >= 0 && row < symbol.width && col >= 0 && col < symbol.width && symbol.dark(row, col);
}

}  // namespace

std::string terminal_text(const Symbol& symbol) {
  // Indexed by upper dark × 2 + lower dark.
  static constexpr const char* kCells[] = {" ", "\u2584", "\u2580", "\u2588"};
  const int size = symbol.width + 2 * kQuietZone;
  std::string out;
  for (int row = 0; row < size; row += 2) {
    if (row > 0) out += '\n';
    for (int col = 0; col < size; ++col) {
      const bool upper = dark_with_margin(symbol, row, col);
      // A width of 21 gives 29 rows, so the 15th line starts at row 28 and has no lower row.
      const bool lower = row + 1 < size && dark_with_margin(symbol, row + 1, col);
      out += kCells[upper * 2 + lower];
    }
  }
  return out;
}

std::string svg(const Symbol& symbol) {
  const int size = symbol.width + 2 * kQuietZone;
  // Rounds up to whole units: for size 29, 268 / 29 gives 9 and a side of 261.
  const int unit = (240 + size - 1) / size;
  const int side = unit * size;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      side);
  for (int row = 0; row < symbol.width; ++row) {
    for (int col = 0; col < symbol.width; ++col) {
      if (!symbol.dark(row, col)) continue;
      // With unit 9, the module at (0, 0) becomes "M36 36h9v9h-9z".
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}h-{}z", (col + kQuietZone) * unit,
                     (row + kQuietZone) * unit, unit, unit, unit);
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace qb::qr
