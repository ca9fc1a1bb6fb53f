// The printable form of outside text: nothing that steers a terminal gets through, ordinary
// text is kept byte for byte.
#include "platform/text/printable.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"
#include "platform/text/unicode.hpp"

namespace qb {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 form of one character.
std::string utf8_char(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Whether `text` holds a byte or character a terminal acts on.
bool steers(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = next_char(text, i);
    if (c == 0xFFFD && text.compare(start, 3, kR) != 0) return true;  // not UTF-8
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

TEST(Printable, EveryControlCharacterBecomesTheReplacementCharacter) {
  for (char32_t c = 0; c < 0x20; ++c) EXPECT_EQ(printable("a" + utf8_char(c) + "b"), "a" + kR + "b") << int(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) EXPECT_EQ(printable("a" + utf8_char(c) + "b"), "a" + kR + "b") << int(c);
  for (char32_t c : {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069,
                     0x2028, 0x2029})
    EXPECT_EQ(printable("a" + utf8_char(c) + "b"), "a" + kR + "b") << int(c);
}

TEST(Printable, Cases) {
  struct Case {
    std::string text, line, lines;
  };
  const Case cases[] = {
      // Sequences a title from a model or a peer might carry: each loses its introducer.
      {"\x1b]0;owned\x07" "Fix it", kR + "]0;owned" + kR + "Fix it", kR + "]0;owned" + kR + "Fix it"},
      {"\x1b[2J\x1b[31mred\x1b[0m", kR + "[2J" + kR + "[31mred" + kR + "[0m", kR + "[2J" + kR + "[31mred" + kR + "[0m"},
      {"\x1b]8;;https://evil.example/\x1b\\click\x1b]8;;\x1b\\",
       kR + "]8;;https://evil.example/" + kR + "\\click" + kR + "]8;;" + kR + "\\",
       kR + "]8;;https://evil.example/" + kR + "\\click" + kR + "]8;;" + kR + "\\"},
      {"\xc2\x9b" "2J", kR + "2J", kR + "2J"},                // C1 CSI as a character
      {"\x9b" "2J\xc0\x9b", kR + "2J" + kR + kR, kR + "2J" + kR + kR},  // and as bytes that are not UTF-8
      {"abc\xe2\x80\xaegnp.exe", "abc" + kR + "gnp.exe", "abc" + kR + "gnp.exe"},  // right-to-left override
      {"line one\r\nline\ttwo\n", "line one" + kR + kR + "line" + kR + "two" + kR, "line one\nline\ttwo\n"},
      {"over\rwrite", "over" + kR + "write", "over" + kR + "write"},
      // Ordinary text, in any script, stays as it is.
      {"Add a dark mode to the settings page", "Add a dark mode to the settings page",
       "Add a dark mode to the settings page"},
      {"Überprüfe 日本語 — ○ ◐ ✓ 👩‍💻 e\xcc\x81 \xef\xbf\xbd", "Überprüfe 日本語 — ○ ◐ ✓ 👩‍💻 e\xcc\x81 \xef\xbf\xbd",
       "Überprüfe 日本語 — ○ ◐ ✓ 👩‍💻 e\xcc\x81 \xef\xbf\xbd"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.line) << ::testing::PrintToString(c.text);
    EXPECT_EQ(printable_lines(c.text), c.lines) << ::testing::PrintToString(c.text);
    EXPECT_FALSE(steers(printable(c.text)));
  }
}

TEST(Printable, NoByteStringSteersTheTerminal) {
  // Every pair of bytes, so every cut-off or overlong sequence around a control as well.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string text{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_FALSE(steers(printable(text))) << a << " " << b;
      std::string lines = printable_lines(text);
      std::erase(lines, '\n');
      std::erase(lines, '\t');
      ASSERT_FALSE(steers(lines)) << a << " " << b;
    }
  }
}

TEST(PrintableJson, KeepsTheValueAndLeavesNothingThatSteers) {
  std::string all;
  for (char32_t c = 0; c < 0xA0; ++c) all += utf8_char(c);
  for (char32_t c : {0x061C, 0x200E, 0x202E, 0x2069, 0x2028}) all += utf8_char(c);
  const Json value = {{"title", "\x1b]0;owned\x07" + all}, {"criteria", {"e\xcc\x81 日本 👩‍💻", "\xc2\x9b" "2J"}}};
  for (int indent : {-1, 2}) {
    const std::string text = printable_json(value.dump(indent));
    std::string flat = text;
    std::erase(flat, '\n');  // the layout's own line breaks
    EXPECT_FALSE(steers(flat)) << text;
    EXPECT_EQ(parse_json_strict(text), value);
  }
  // Ordinary text is written as the writer wrote it; a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(printable_json(R"({"t":"○ Überprüfe"})"), R"({"t":"○ Überprüfe"})");
  EXPECT_EQ(printable_json("{\"t\":\"a\x9b\x7f\xc2\x85\"}"), R"({"t":"a\ufffd\u007f\u0085"})");
}

}  // namespace
}  // namespace qb
