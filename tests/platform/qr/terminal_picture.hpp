// Reads the terminal drawing of a QR code back into modules, for the tests that check it
// against the symbol and the ones that turn it into an image for a scanner.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qb::testing {

// Two rows of modules per line ('#' dark, '.' light), upper then lower. Throws for a character
// that is not one of the four the drawing uses.
inline std::vector<std::string> terminal_picture(const std::string& text) {
  std::vector<std::string> rows(2);
  for (size_t i = 0; i < text.size();) {
    const std::string rest = text.substr(i, 3);
    if (text[i] == '\n') {
      rows.resize(rows.size() + 2);
      ++i;
    } else if (text[i] == ' ') {
      rows[rows.size() - 2] += '.';
      rows[rows.size() - 1] += '.';
      ++i;
    } else if (rest == "▀" || rest == "▄" || rest == "█") {
      rows[rows.size() - 2] += rest == "▄" ? '.' : '#';
      rows[rows.size() - 1] += rest == "▀" ? '.' : '#';
      i += 3;
    } else {
      throw std::runtime_error("unexpected byte " + std::to_string(static_cast<unsigned char>(text[i])) +
                               " at " + std::to_string(i));
    }
  }
  return rows;
}

}  // namespace qb::testing
