// Words wrapped to a width counted in characters, and the width of a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/text/columns.hpp"

namespace qb {
namespace {

TEST(WrapWords, Cases) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 13, {"one two three"}},
      {"one two three", 3, {"one", "two", "three"}},
      {"a longword b", 4, {"a", "longword", "b"}},  // a word longer than the width keeps a line
      {"  spaced   out  ", 6, {"spaced", "out"}},     // runs of spaces break like one
      {"é ü ö", 3, {"é ü", "ö"}},                     // characters, not bytes
      {"", 10, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.text << " / " << c.width;
}

TEST(TerminalColumns, AskedOfTheTerminalOnly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(terminal_columns(fds[1]), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 57;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(terminal_columns(terminal), 57u);
  ::close(terminal);
  ::close(master);
}

}  // namespace
}  // namespace qb
