// QR codes (ISO/IEC 18004): a text becomes a square of dark and light modules. The text is split
// into the segments whose bit stream is shortest (segments.hpp), placed in the smallest version
// that holds it at the asked error-correction level; libqrencode lays out the symbol and picks
// the mask by the standard's penalty rules. The library is opened on first use
// (shared_library.hpp). Drawing the symbol is render.hpp's job.
#pragma once

#include <string_view>
#include <vector>

namespace qb::qr {

// Error-correction levels: about 7 %, 15 %, 25 % and 30 % of the codewords can be restored.
enum class Level { L, M, Q, H };

// A symbol without its quiet zone: `width` (17 + 4 × version) modules per side, row by row.
struct Symbol {
  int version = 0;
  int width = 0;
  std::vector<bool> modules;  // width × width, true for dark
  bool dark(int row, int col) const { return modules[static_cast<size_t>(row) * width + col]; }
};

// The symbol of `text` (any bytes) at `level`. Throws Error with the encoder's message (the
// system text of the error it reports, "Numerical result out of range (os error 34)" when the
// text does not fit version 40), or "loading libqrencode.so.4: ..." when the library is missing.
// An empty text gives a version 1 symbol that holds nothing.
Symbol encode(std::string_view text, Level level);

}  // namespace qb::qr
