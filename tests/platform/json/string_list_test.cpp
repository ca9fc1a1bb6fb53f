/*
 * Checks that write_string_list appends a compact JSON array to the text it is given, and that an
 * item which is not UTF-8 makes it throw with that text unchanged.
 */
#include "platform/json/string_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace qb {
namespace {

TEST(StringList, AppendsCompactArray) {
  struct Case {
    std::vector<std::string> items;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{""}, "[\"\"]"},
      {{"3b6a27bc", "9f86d081"}, "[\"3b6a27bc\",\"9f86d081\"]"},
      // Quotes, backslashes and control characters escaped; other characters as UTF-8 bytes.
      {{"a\"b\\c", "\n\t\r\b\f", std::string("\x01\x1f", 2), "é ✓ /"},
       "[\"a\\\"b\\\\c\",\"\\n\\t\\r\\b\\f\",\"\\u0001\\u001f\",\"é ✓ /\"]"},
  };
  for (const auto& c : cases) {
    // Starting from a filled string shows that the array is added after what was there.
    std::string out = "list=";
    write_string_list(out, c.items);
    EXPECT_EQ(out, "list=" + c.expected);
  }
}

TEST(StringList, RefusesTextThatIsNotUtf8AndAppendsNothing) {
  std::string out = "x";
  try {
    // The valid first item matters: writing item by item would leave part of the array behind.
    write_string_list(out, {"ok", "a\xff"});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  }
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace qb
