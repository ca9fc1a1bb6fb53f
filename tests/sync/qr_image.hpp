// Reading QR codes back with zbarimg: the terminal's half-block text drawn as an image, and SVG
// rendered by rsvg-convert.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.hpp"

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

// What zbarimg reads from `svg` drawn on white by rsvg-convert ("" when either fails the test).
inline std::string svg_qr_text(const std::string& svg) {
  qb::testing::TempDir dir;
  qb::testing::write_file(dir.path() / "qr.svg", svg);
  auto png = qb::testing::run_process(
      {"rsvg-convert", "-b", "white", "-o", (dir.path() / "qr.png").string(), (dir.path() / "qr.svg").string()});
  EXPECT_EQ(png.status, 0) << png.err;
  if (png.status != 0) return "";
  auto read = qb::testing::run_process({"zbarimg", "-q", "--raw", (dir.path() / "qr.png").string()});
  EXPECT_EQ(read.status, 0) << read.err;
  return read.out;
}

}  // namespace qb::sync::testing
