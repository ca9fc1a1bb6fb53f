#include "platform/qr/symbol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace qb::qr {
namespace {

std::vector<std::string> rows_of(const Symbol& symbol) {
  std::vector<std::string> rows;
  for (int r = 0; r < symbol.width; ++r) {
    std::string row;
    for (int c = 0; c < symbol.width; ++c) row += symbol.dark(r, c) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(QrSymbol, WorkedExampleOfTheStandard) {
  // "01234567" at level M: one numeric segment in version 1. Read back by hand, the symbol
  // carries the data codewords 10 20 0C 56 61 80 EC 11 EC 11 EC 11 EC 11 EC 11, the error
  // correction codewords A5 24 D4 C1 ED 36 C7 87 2C 55 and mask 010, as in the worked example
  // of ISO/IEC 18004; of the eight masks, 010 has the lowest penalty (1037; the others 1046 to
  // 1197, each 1:1:3:1:1 pattern counted once, beyond the edge read as light).
  const Symbol symbol = encode("01234567", Level::M);
  EXPECT_EQ(symbol.version, 1);
  EXPECT_EQ(symbol.width, 21);
  const std::vector<std::string> expected = {
      "#######..#.##.#######",
      "#.....#..####.#.....#",
      "#.###.#.#.....#.###.#",
      "#.###.#.##....#.###.#",
      "#.###.#.#.###.#.###.#",
      "#.....#.#...#.#.....#",
      "#######.#.#.#.#######",
      "........#..##........",
      "#.#####..#..#.#####..",
      "...#.#.##.#.#..#.##..",
      "..#...##.#.#.#..#####",
      "....#....#.....####..",
      "...######..#.#..#....",
      "........#.#####..##..",
      "#######..##.#.##.....",
      "#.....#.#.#####...#.#",
      "#.###.#.#...#..#.##..",
      "#.###.#.##..#..#.....",
      "#.###.#.#.##.#..#.#..",
      "#.....#........##.##.",
      "#######.####.#..#.#..",
  };
  EXPECT_EQ(rows_of(symbol), expected);
}

struct Capacity {
  Level level;
  char fill;  // '7' numeric, 'A' alphanumeric, 'a' byte
  int version;
  size_t most;  // the longest text of `fill` that the version holds, from the standard's table
};

TEST(QrSymbol, SmallestVersionThatHoldsTheText) {
  const std::vector<Capacity> cases = {
      {Level::M, 'a', 1, 14},    {Level::M, 'a', 2, 26},    {Level::M, 'a', 9, 180},
      {Level::M, 'a', 10, 213},  {Level::M, 'a', 26, 1059}, {Level::M, 'a', 27, 1125},
      {Level::M, '7', 1, 34},    {Level::M, '7', 9, 432},   {Level::M, 'A', 1, 20},
      {Level::M, 'A', 10, 311},  {Level::L, 'a', 1, 17},    {Level::Q, 'a', 1, 11},
      {Level::H, 'a', 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << "LMQH"[static_cast<int>(c.level)] << ", " << c.most << " × '"
                                      << c.fill << "'");
    const Symbol fits = encode(std::string(c.most, c.fill), c.level);
    EXPECT_EQ(fits.version, c.version);
    EXPECT_EQ(fits.width, 17 + 4 * c.version);
    EXPECT_EQ(fits.modules.size(), static_cast<size_t>(fits.width * fits.width));
    const Symbol over = encode(std::string(c.most + 1, c.fill), c.level);
    EXPECT_EQ(over.version, c.version + 1);
    EXPECT_EQ(over.width, 21 + 4 * c.version);
  }
}

TEST(QrSymbol, MixedTextTakesTheSmallerSymbolOfItsBestSplit) {
  // A letter and 25 digits: 118 bits split, which version 1-M (128 data bits) holds; as 26
  // bytes it would need version 2.
  EXPECT_EQ(encode("a0123456789012345678901234", Level::M).version, 1);
  EXPECT_EQ(encode("", Level::M).version, 1);

  // Runs of eight digits between letters go in numeric segments while character counts are
  // short, and stay in the byte segment with version 27's wider counts: 38 repeats fit version
  // 15 only when split, 102 repeats fit version 27 only when not.
  auto repeated = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "abc12345678";
    return text;
  };
  EXPECT_EQ(encode(repeated(38), Level::M).version, 15);
  EXPECT_EQ(encode(repeated(102), Level::M).version, 27);
}

TEST(QrSymbol, LargestVersionAndTooLong) {
  struct Limit {
    Level level;
    char fill;
    size_t most;
  };
  const std::vector<Limit> cases = {
      {Level::M, 'a', 2331}, {Level::M, '7', 5596}, {Level::M, 'A', 3391},
      {Level::L, 'a', 2953}, {Level::Q, 'a', 1663}, {Level::H, 'a', 1273},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << "LMQH"[static_cast<int>(c.level)] << ", " << c.most << " × '"
                                      << c.fill << "'");
    const Symbol largest = encode(std::string(c.most, c.fill), c.level);
    EXPECT_EQ(largest.version, 40);
    EXPECT_EQ(largest.width, 177);
    try {
      encode(std::string(c.most + 1, c.fill), c.level);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Numerical result out of range (os error 34)");
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

}  // namespace
}  // namespace qb::qr
