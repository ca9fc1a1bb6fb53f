// The lines, and the non-blank lines, of a line-oriented file's text.
#include "platform/text/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qb {
namespace {

using Lines = std::vector<std::string>;

TEST(NonBlankLines, Cases) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb\r", {"a", "b\r"}},          // a last CR with no LF after it stays
      {"a\rb\n", {"a\rb"}},                // so does a CR inside a line
      {"  \t\n\nx\n", {"x"}},              // spaces and tabs, and empty lines, are blank
      {"  kept  \n", {"  kept  "}},        // a kept line is not trimmed
      {"\xC2\xA0\n\xE3\x80\x80\r\nz", {"z"}},  // no-break space and ideographic space are white space
      {"\r\n\r", {}},                      // CR LF, then a lone CR: both blank
      {"", {}},
      {"\n\n\n", {}},
      {"\xFF\n", {"\xFF"}},                // bytes that are not UTF-8 are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(non_blank_lines(c.text), c.lines) << ::testing::PrintToString(c.text);
}

TEST(SplitLines, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},           // a final LF ends the last line
      {"a\r\n\r\nb", {"a", "", "b"}},   // empty lines stay
      {"a\r\nb\r", {"a", "b\r"}},        // a last CR with no LF after it stays
      {"\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << ::testing::PrintToString(c.text);
}

// A heading over a list ends in a colon: every item under it says what went wrong.
TEST(ReasonLine, Cases) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"all LLM backends failed for reflect:\n  local: cannot reach the model\n  claude: no key",
       "all LLM backends failed for reflect: local: cannot reach the model; claude: no key"},
      // Blank lines are passed over.
      {"heading:\r\n\n \t\n  first item \r\n\n  second\n", "heading: first item; second"},
      {"heading:\n  one: its first line\nits second\n    deeper\n  two", "heading: one: its first line; two"},
      {"heading:", "heading:"},                                              // nothing follows it
      {"heading:\n\n", "heading:"},
      {"one line\nmore about it", "one line"},                               // no colon: the first line alone
      {"colon: inside\nmore", "colon: inside"},
      {"a:\nb:\nc", "a: b:"},                                               // an unindented list: one item
      {"whole\r", "whole\r"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_line(c.text), c.line) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qb
