// UTF-8 decoding: one character's length, stepping with replacement, and the lossy copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb {
namespace {

struct Step {
  const char* name;
  std::string text;
  size_t length;                 // utf8_length at 0
  std::vector<char32_t> chars;   // next_char from 0 to the end
};

const std::vector<Step> kSteps = {
    {"ascii", "a", 1, {U'a'}},
    {"two bytes", "\xc3\xa9", 2, {U'é'}},
    {"three bytes", "\xe2\x82\xac", 3, {U'€'}},
    {"four bytes", "\xf0\x9f\x98\x80", 4, {U'😀'}},
    {"stray continuation", "\x80" "a", 0, {0xFFFD, U'a'}},
    {"cut at the end", "\xe2\x82", 0, {0xFFFD, 0xFFFD}},
    {"overlong", "\xc0\xaf", 0, {0xFFFD, 0xFFFD}},
    {"surrogate", "\xed\xa0\x80", 0, {0xFFFD, 0xFFFD, 0xFFFD}},
    {"above U+10FFFF", "\xf4\x90\x80\x80", 0, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
    {"bad second byte", "\xe2(" "b", 0, {0xFFFD, U'(', U'b'}},
};

TEST(Utf8Decoding, LengthAndStepsOverEachCharacter) {
  for (const auto& c : kSteps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_length(c.text, 0), c.length);
    std::vector<char32_t> got;
    for (size_t i = 0; i < c.text.size();) got.push_back(next_char(c.text, i));
    EXPECT_EQ(got, c.chars);
  }
}

TEST(Utf8Decoding, NextCharReadsInsideALongerText) {
  const std::string text = "x\xc3\xa9y";
  size_t i = 1;
  EXPECT_EQ(next_char(text, i), U'é');
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(utf8_length(text, 1), 2u);
  EXPECT_EQ(utf8_length("\xc3\xa9", 1), 0u);  // a continuation byte starts nothing
}

TEST(Utf8Lossy, OneReplacementPerBrokenSequence) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"\xe2\x82" "a", "\xef\xbf\xbd" "a"},          // longest valid start taken at once
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate has no valid start
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qb
