#include "platform/qr/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/qr/symbol.hpp"
#include "platform/qr/terminal_picture.hpp"
#include "testing/testing.hpp"

namespace qb::qr {
namespace {

// The symbol of "01234567" at M is checked module by module in symbol_test.cpp.
const Symbol& example() {
  static const Symbol symbol = encode("01234567", Level::M);
  return symbol;
}

TEST(QrRender, TerminalTextOfTheExample) {
  const std::string expected =
      "                             \n"
      "                             \n"
      "    █▀▀▀▀▀█  █▄██ █▀▀▀▀▀█    \n"
      "    █ ███ █ █▄    █ ███ █    \n"
      "    █ ▀▀▀ █ █ ▀▀█ █ ▀▀▀ █    \n"
      "    ▀▀▀▀▀▀▀ █ ▀▄█ ▀▀▀▀▀▀▀    \n"
      "    ▀ ▀█▀█▀▄▄▀▄ █ ▀█▀██      \n"
      "      ▀ ▄ ▀▀ █ ▀ ▀ ▄███▀▀    \n"
      "       ▀▀▀▀▀█ ▄█▄█▄ ▀▄▄      \n"
      "    █▀▀▀▀▀█ ▄▀█▄█▄█▀  ▄ ▄    \n"
      "    █ ███ █ █▄  █  █ ▀▀      \n"
      "    █ ▀▀▀ █ ▀ ▀▀ ▀ ▄█ █▄     \n"
      "    ▀▀▀▀▀▀▀ ▀▀▀▀ ▀  ▀ ▀      \n"
      "                             \n"
      "                             ";
  EXPECT_EQ(terminal_text(example()), expected);
}

TEST(QrRender, SvgOfTheExample) {
  // 29 modules with the quiet zone, 9 units each: 261 units square.
  const std::string expected =
      ::qb::testing::read_file(::qb::testing::source_dir() / "tests/platform/qr/fixtures/01234567.svg");
  EXPECT_EQ(svg(example()), expected);
}

// Symbols of several sizes: `bytes` lower-case letters go in byte mode, so the length decides
// the version. The module size is the smallest that makes the picture 240 units or more.
struct Size {
  size_t bytes;
  int version;
  int unit;
  int side;
};
const std::vector<Size> kSizes = {
    {1, 1, 9, 261},     {20, 2, 8, 264},    {70, 5, 6, 270},     {100, 6, 5, 245},
    {200, 10, 4, 260},  {350, 14, 3, 243},  {1100, 27, 2, 266},  {2300, 40, 2, 370},
};

Symbol of_length(size_t bytes) { return encode(std::string(bytes, 'q'), Level::M); }

TEST(QrRender, TerminalTextAcrossVersions) {
  for (const auto& c : kSizes) {
    const Symbol symbol = of_length(c.bytes);
    SCOPED_TRACE(::testing::Message() << "version " << symbol.version);
    ASSERT_EQ(symbol.version, c.version);
    const std::string text = terminal_text(symbol);
    // width + 8 characters on each of ⌈(width + 8) / 2⌉ lines; every width is odd, so the last
    // line holds the bottom row of the quiet zone over a light half.
    const int size = symbol.width + 8;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), (size + 1) / 2 - 1);
    const auto picture = ::qb::testing::terminal_picture(text);
    ASSERT_EQ(picture.size(), static_cast<size_t>(size + 1));
    for (int row = 0; row <= size; ++row) {
      std::string expected;
      for (int col = 0; col < size; ++col) {
        const int r = row - 4, k = col - 4;
        expected += r >= 0 && r < symbol.width && k >= 0 && k < symbol.width && symbol.dark(r, k) ? '#' : '.';
      }
      ASSERT_EQ(picture[row], expected) << "module row " << row;
    }
  }
}

TEST(QrRender, SvgAcrossVersions) {
  for (const auto& c : kSizes) {
    const Symbol symbol = of_length(c.bytes);
    SCOPED_TRACE(::testing::Message() << "version " << symbol.version);
    ASSERT_EQ(symbol.version, c.version);
    const std::string text = svg(symbol);
    const std::string w = std::to_string(c.side), u = std::to_string(c.unit);
    const std::string head = "<?xml version=\"1.0\" standalone=\"yes\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                             "version=\"1.1\" width=\"" + w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w +
                             "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" +
                             w + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string tail = "\"/></svg>";
    ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
    // One square per dark module, the first the finder pattern's top-left corner, just inside
    // the quiet zone.
    const std::string path = text.substr(head.size(), text.size() - head.size() - tail.size());
    const std::string corner = std::to_string(4 * c.unit);
    const std::string first = "M" + corner + " " + corner + "h" + u + "v" + u + "h-" + u + "z";
    EXPECT_EQ(path.substr(0, first.size()), first);
    size_t squares = 0, dark = 0;
    for (size_t at = path.find('M'); at != std::string::npos; at = path.find('M', at + 1)) ++squares;
    for (bool m : symbol.modules) dark += m;
    EXPECT_EQ(squares, dark);
  }
}

}  // namespace
}  // namespace qb::qr
