// Case mapping and character classes of the Unicode helpers.
#include <gtest/gtest.h>

#include "platform/text/unicode.hpp"

namespace qb {
namespace {

TEST(UnicodeCase, UpperIsTheFullMapping) {
  EXPECT_EQ(upper_full("fix"), "FIX");
  EXPECT_EQ(upper_full("ß"), "SS");       // one character becomes two
  EXPECT_EQ(upper_full("ǆ"), "Ǆ");
  EXPECT_EQ(upper_full("ﬁx"), "FIX");      // a ligature expands
  EXPECT_EQ(upper_full("élan 1"), "ÉLAN 1");
}

TEST(UnicodeClasses, LettersAndDigitsOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'ж', U'中', U'٣', U'Ⅻ', U'½'}) EXPECT_TRUE(is_alphanumeric(c)) << int(c);
  for (char32_t c : {U' ', U',', U'\'', U'-', U'_', U'…', U'😀'}) EXPECT_FALSE(is_alphanumeric(c)) << int(c);
}

}  // namespace
}  // namespace qb
