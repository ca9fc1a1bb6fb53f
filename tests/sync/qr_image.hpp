// Reading a terminal QR code back: the half-block text drawn as an image for zbarimg.
#pragma once

#include <string>
#include <vector>

namespace qb::sync::testing {

// The text drawn black on white as a binary PGM image, 8 pixels a module.
inline std::string terminal_qr_to_pgm(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false), ++i;
        continue;
      }
      std::string ch = line.substr(i, 3);
      upper.push_back(ch == "▀" || ch == "█");
      lower.push_back(ch == "▄" || ch == "█");
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  const size_t scale = 8, w = rows[0].size() * scale, h = rows.size() * scale;
  std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (const auto& row : rows)
    for (size_t y = 0; y < scale; ++y)
      for (bool dark : row) pgm.append(scale, dark ? '\0' : '\xff');
  return pgm;
}

}  // namespace qb::sync::testing
