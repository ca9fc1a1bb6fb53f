// What the screen model promises beyond what libvterm can check (screen_oracle_test.cpp): the
// text with wrapped rows joined, the choices where we follow xterm, resize, scrollback, replies,
// and bounds against hostile input.
#include "platform/terminal/screen.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.hpp"

namespace qb::terminal {
namespace {

// One screen size and input with the text it should leave; `what` names the case when a check
// fails.
struct TextCase {
  const char* what;
  int rows, cols;
  std::string input;
  std::string text;
};

// Rows joined by a wrap read as one line, while rows separated by a line break keep their newline.
// In the erased-row case "abcdefgh" fills row 0 with "abcde" and wraps "fgh" into row 1. Erasing
// row 0 from its third column leaves "ab" and ends the wrap, so the result is "ab\nfgh" and not
// "abfgh".
TEST(Screen, TextJoinsWrappedRowsAndDropsTrailingBlanks) {
  // In the tab case `b` lands on the default stop at column 8, counted from 0. All stops are then
  // cleared and one is set at column 4, where `c` goes. With no stop left, the last tab runs to
  // the final column, 29, where `d` stands.
  const TextCase cases[] = {
      {"lines", 3, 10, "abc\r\ndef", "abc\ndef"},
      {"wrapped row goes on in the same line", 3, 6, "hello world", "hello world"},
      {"line break right after a full row", 3, 5, "abcde\r\nfg", "abcde\nfg"},
      {"empty lines inside are kept, at the end dropped", 5, 10, "a\r\n\r\nb\r\n\r\n", "a\n\nb"},
      {"trailing spaces and empty cells dropped", 3, 10, "ab   \r\n  c", "ab\n  c"},
      {"empty cells inside read as spaces", 2, 10, "a\x1b[5Cb", "a     b"},
      {"wide character that did not fit leaves no gap", 3, 5, "abcd\xe4\xb8\xad!", "abcd\xe4\xb8\xad!"},
      {"combining marks stay with their character", 2, 10, "e\xcc\x81t\xcc\x81\xcc\x82", "e\xcc\x81t\xcc\x81\xcc\x82"},
      {"a row erased to its end no longer wraps", 3, 5, "abcdefgh\x1b[1;3H\x1b[K", "ab\nfgh"},
      {"wrap flag moves with its row when scrolling", 2, 5, "abcdefgh\r\nxy", "fgh\nxy"},
      {"only the alternate grid shows while it is used", 3, 10, "primary\x1b[?1049halt", "       alt"},
      {"the primary grid is back after it", 3, 10, "primary\x1b[?1049halt\x1b[?1049l!", "primary!"},
      {"bytes that are not UTF-8", 1, 20,
       "a\xc0\x80"
       "b\xed\xa0\x80"
       "c\xe4\xb8"
       "d\xff",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd"
       "d\xef\xbf\xbd"},
      {"encoded C1 controls are not shown", 1, 10,
       "a\xc2\x85"
       "b\xc2\x9b"
       "c",
       "abc"},
      {"SO and SI change nothing", 1, 10,
       "a\x0e"
       "b\x0f"
       "c",
       "abc"},
      {"tab stops every 8, set and cleared", 1, 30, "a\tb\x1b[3g\x1b[5G\x1bH\r\tc\td",
       "a   c   b                    d"},
      {"string sequences are consumed", 1, 20,
       "a\x1b]0;title\x07"
       "b\x1bP1$qm\x1b\\c\x1b_apc\x1b\\d\x1b^pm\x1b\\e\x1bXsos\x1b\\f",
       "abcdef"},
      {"CAN ends a sequence", 1, 10,
       "a\x1b[3\x18"
       "B",
       "aB"},
      {"REP repeats the last character", 1, 10, "x\x1b[3b\xe4\xb8\xad\x1b[2b",
       "xxxx\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"},
      {"insert mode pushes the row right", 1, 10, "abc\r\x1b[4hXY\x1b[4lZ", "XYZbc"},
  };
  for (const TextCase& c : cases) {
    // Each case gets a fresh screen, because modes, margins and tab stops set by one input would
    // carry over into the next.
    Screen screen(c.rows, c.cols);
    screen.feed(c.input);
    EXPECT_EQ(screen.text(), c.text) << c.what;
  }
}

// Feeding single bytes cuts every escape sequence and every multibyte character, so a half-read
// sequence or character has to survive from one feed() to the next.
TEST(Screen, SplitFeedsGiveTheSameScreen) {
  const std::string input = "\x1b[2;3Hwide \xe4\xb8\xad\xe6\x96\x87 and e\xcc\x81\x1b]0;t\x1b\\\x1b[?1049h\x1b[1;1Halt";
  Screen whole(4, 12);
  whole.feed(input);
  Screen bytewise(4, 12);
  for (char c : input) bytewise.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.text(), whole.text());
  // Fixed values as well as the comparison: two screens that went wrong in the same way would
  // still equal each other.
  EXPECT_EQ(bytewise.text(), "alt");
  EXPECT_EQ(bytewise.cursor(), (Position{0, 3}));
}

TEST(Screen, CombiningMarkInTheLastColumnDoesNotWrap) {
  // At the bottom-right corner a wrap is pending; the mark joins the character and the screen
  // does not scroll.
  Screen screen(2, 3);
  screen.feed("top\r\nabc\xcc\x81");
  EXPECT_EQ(screen.text(), "top\nabc\xcc\x81");
  // Positions count from 0. With a wrap pending the cursor stays on the last column, 2, and does
  // not report a column 3.
  EXPECT_EQ(screen.cursor(), (Position{1, 2}));
  // The next printing character carries out the pending wrap. On the bottom row that scrolls "top"
  // away, and `d` continues the line of "abc".
  screen.feed("d");
  EXPECT_EQ(screen.text(),
            "abc\xcc\x81"
            "d");
}

// Of 20 marks on one `e`, five are kept and the rest dropped, so a stream of marks cannot grow a
// single cell without end.
TEST(Screen, CombiningMarksAreBoundedPerCharacter) {
  Screen screen(1, 5);
  std::string input = "e";
  for (int i = 0; i < 20; ++i) input += "\xcc\x81";
  screen.feed(input);
  std::string expected = "e";
  for (int i = 0; i < 5; ++i) expected += "\xcc\x81";
  EXPECT_EQ(screen.text(), expected);
}

TEST(Screen, ManyCombinedCharactersOverTimeKeepTheirMarks) {
  // Rewriting one cell again and again makes the unused clusters pile up until they are swept;
  // the cells written before must keep their own marks through every sweep.
  Screen screen(2, 10);
  screen.feed(
      "a\xcc\x80"
      "b\xcc\x81"
      "c\xcc\x82");
  // Each round returns to the first cell of row 2 and replaces its character and mark. The last
  // round, 4999, is odd, so `x` with its mark is what remains.
  for (int i = 0; i < 5000; ++i) screen.feed(i % 2 ? "\x1b[2;1Hx\xcc\x83" : "\x1b[2;1Hy\xcc\x84");
  EXPECT_EQ(screen.text(),
            "a\xcc\x80"
            "b\xcc\x81"
            "c\xcc\x82\nx\xcc\x83");
}

// Escape sequences count rows and columns from 1, Position from 0: "\x1b[2;3H" gives {1, 2}.
TEST(Screen, CursorSavesFollowXterm) {
  struct Case {
    const char* what;
    std::string input;
    Position cursor;
  };
  // The literals break after "\x1b" where a digit follows, since a hex escape takes in every hex
  // digit after it and "\x1b7" would be one escape. In the 1049 case DECSC saves {1, 1}, entering
  // saves {2, 2}, and the DECSC inside goes to the alternate grid, so leaving gives {2, 2}. In the
  // origin case restoring the mode makes "1;1" mean the top margin, row 1.
  const Case cases[] = {
      {"DECSC and DECRC",
       "\x1b[2;3H\x1b"
       "7\x1b[4;4H\x1b"
       "8",
       {1, 2}},
      {"CSI s and CSI u", "\x1b[2;3H\x1b[s\x1b[4;4H\x1b[u", {1, 2}},
      {"nothing saved restores home",
       "\x1b[3;3H\x1b"
       "8",
       {0, 0}},
      {"leaving 1049 restores what entering saved, whatever DECSC did in between",
       "\x1b[2;2H\x1b"
       "7\x1b[3;3H\x1b[?1049h\x1b[1;5H\x1b"
       "7\x1b[4;1H\x1b[?1049l",
       {2, 2}},
      {"the alternate grid has its own slot",
       "\x1b[2;2H\x1b"
       "7\x1b[?1049h\x1b"
       "8",
       {0, 0}},
      {"origin mode is saved with the cursor",
       "\x1b[2;3r\x1b[?6h\x1b"
       "7\x1b[?6l\x1b"
       "8\x1b[1;1H",
       {1, 0}},
  };
  for (const Case& c : cases) {
    Screen screen(4, 6);
    screen.feed(c.input);
    EXPECT_EQ(screen.cursor(), c.cursor) << c.what;
  }
}

// Mode 47 leaves the cursor where it was: `P` moved it to column 1, so `A` is written there and
// reads as " A". Going back and forth shows that each grid keeps its content.
TEST(Screen, Mode47SwitchesWithoutClearing) {
  Screen screen(2, 10);
  screen.feed("P\x1b[?47hA");
  EXPECT_EQ(screen.text(), " A");
  screen.feed("\x1b[?47l");
  EXPECT_EQ(screen.text(), "P");
  screen.feed("\x1b[?47h");
  EXPECT_EQ(screen.text(), " A");
}

TEST(Screen, BracketedPasteFollowsTheProgramsMode) {
  const struct {
    const char* what;
    std::string input;
    bool bracketed;
  } cases[] = {
      {"off at first", "", false},
      {"turned on", "\x1b[?2004h", true},
      {"turned on among other modes", "\x1b[?25;2004;1049h", true},
      {"turned off again", "\x1b[?2004h\x1b[?2004l", false},
      {"a full reset turns it off", "\x1b[?2004h\x1b" "c", false},
      {"the ANSI mode of the same number is another mode", "\x1b[2004h", false},
      {"a sequence cut between two feeds", "\x1b[?20|04h", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen(3, 10);
    std::string_view input = c.input;
    // A bar marks where the input is split between two feeds and is itself not fed, so a case
    // cannot use it as ordinary input.
    const size_t cut = input.find('|');
    if (cut == std::string_view::npos) {
      screen.feed(input);
    } else {
      screen.feed(input.substr(0, cut));
      screen.feed(input.substr(cut + 1));
    }
    EXPECT_EQ(screen.bracketed_paste(), c.bracketed);
  }
}

// With a wrap pending after column 10 of 10, the reply says column 10, not 11. In origin mode with
// the top margin at row 2, "2;2" puts the cursor on screen row 3, yet the reply says row 2 again.
TEST(Screen, RepliesToRequests) {
  struct Case {
    const char* what;
    std::string input;
    std::string replies;
  };
  const Case cases[] = {
      {"status", "\x1b[5n", "\x1b[0n"},
      {"cursor position", "\x1b[3;7H\x1b[6n", "\x1b[3;7R"},
      {"cursor position while a wrap is pending", "\x1b[1;9Hxy\x1b[6n", "\x1b[1;10R"},
      {"cursor position in origin mode counts from the top margin", "\x1b[2;4r\x1b[?6h\x1b[2;2H\x1b[6n", "\x1b[2;2R"},
      {"primary device attributes", "\x1b[c\x1b[0c", "\x1b[?1;2c\x1b[?1;2c"},
      {"requests we do not answer", "\x1b[>c\x1b[?6n\x1b[?1;2$p\x1b[18t", ""},
      {"in request order", "\x1b[6n\x1b[5n", "\x1b[1;1R\x1b[0n"},
  };
  for (const Case& c : cases) {
    Screen screen(5, 10);
    screen.feed(c.input);
    EXPECT_EQ(screen.take_replies(), c.replies) << c.what;
    // Taking the replies empties the queue, so nothing is sent to the program twice.
    EXPECT_EQ(screen.take_replies(), "") << c.what;
  }
}

TEST(Screen, UntakenRepliesAreBounded) {
  Screen screen(5, 10);
  std::string flood;
  // Each request would be answered with 6 bytes, 30000 in all if nothing limited them.
  for (int i = 0; i < 5000; ++i) flood += "\x1b[6n";
  screen.feed(flood);
  std::string replies = screen.take_replies();
  EXPECT_LE(replies.size(), Screen::kMaxPendingReplies);
  // Twelve bytes are two whole replies: what is kept starts at the beginning of a reply, not in
  // the middle of one.
  EXPECT_EQ(replies.substr(0, 12), "\x1b[1;1R\x1b[1;1R");
  // Once the queue has been taken, a new request is answered again, with nothing left over from
  // the flood before it.
  screen.feed("\x1b[5n");
  EXPECT_EQ(screen.take_replies(), "\x1b[0n");
}

TEST(Screen, HostileInputStaysBounded) {
  Screen screen(3, 10);
  // An endless string, parameters past every limit, a huge count: all read without harm.
  screen.feed("\x1b]0;");
  // 4 MiB inside a title string. None of it may show, and the BEL that follows must still end the
  // string so that "ok" is printed.
  screen.feed(std::string(4 << 20, 'x'));
  screen.feed("\x07ok");
  std::string many_params = "\x1b[";
  for (int i = 0; i < 1000; ++i) many_params += "99999999999;";
  screen.feed(many_params + "m\x1b[99999999999B");
  // The oversized count for cursor down stops at the last row, 2, and the column stays where "ok"
  // left it.
  EXPECT_EQ(screen.cursor(), (Position{2, 2}));
  EXPECT_EQ(screen.text(), "ok");
  // REP's count is clamped to 65535: from column 2 that ends in column 65537 % 10, every row
  // wrapped into the next.
  screen.feed("\x1b[99999b");
  // The last row holds 7 characters and the two full rows above it 10 each. All are joined by
  // wraps, so they read as one line of 27; the `o` has scrolled off.
  EXPECT_EQ(screen.text(), std::string(27, 'k'));
  EXPECT_EQ(screen.cursor(), (Position{2, 7}));
}

// The screen before and after a resize; `text` and `cursor` are what is expected afterwards.
struct ResizeCase {
  const char* what;
  int rows, cols;
  std::string input;
  int new_rows, new_cols;
  std::string text;
  Position cursor;
};

TEST(Screen, ResizeTruncatesAndExtendsWithoutReflow) {
  // Shrinking 5 rows to 3 with the cursor on row 4 takes two rows from the top, and the cursor
  // moves to row 2. With the cursor on row 0 the two bottom rows go instead. At width 3 the wide
  // character in columns 2 and 3 loses its right half, so both halves go, and the cursor is held
  // at the last column, 2.
  const ResizeCase cases[] = {
      {"rows go from the top so the cursor row stays", 5, 10, "1\r\n2\r\n3\r\n4\r\n5", 3, 10, "3\n4\n5", {2, 1}},
      {"rows go from the bottom when the cursor is above",
       5,
       10,
       "1\r\n2\r\n3\r\n4\r\n5\x1b[1;1H",
       3,
       10,
       "1\n2\n3",
       {0, 0}},
      {"new rows are empty", 2, 10, "1\r\n2", 4, 10, "1\n2", {1, 1}},
      {"cells cut at the right, a cut wide character goes",
       2,
       10,
       "ab\xe4\xb8\xad"
       "cd",
       2,
       3,
       "ab",
       {0, 2}},
      {"new cells are empty", 2, 4, "abcd", 2, 8, "abcd", {0, 3}},
      {"the alternate grid moves too", 4, 10, "\x1b[?1049h\x1b[4;1Hbottom", 2, 10, "\nbottom", {1, 6}},
  };
  for (const ResizeCase& c : cases) {
    Screen screen(c.rows, c.cols);
    screen.feed(c.input);
    screen.resize(c.new_rows, c.new_cols);
    EXPECT_EQ(screen.size(), (Size{c.new_rows, c.new_cols})) << c.what;
    EXPECT_EQ(screen.text(), c.text) << c.what;
    EXPECT_EQ(screen.cursor(), c.cursor) << c.what;
  }
}

TEST(Screen, ResizeResetsMarginsAndAddsTabStops) {
  Screen screen(4, 8);
  screen.feed("top\x1b[2;3r");
  screen.resize(4, 20);
  // A line feed on the last row scrolls the whole screen: the margins are gone.
  screen.feed("\x1b[4;1H\n\tx\tz");
  EXPECT_EQ(screen.text(), "\n\n\n        x       z");
  EXPECT_EQ(screen.cursor(), (Position{3, 17}));
}

TEST(Screen, ScrollbackKeepsRowsScrolledOffThePrimaryGrid) {
  // The third argument is how many rows the scrollback keeps.
  Screen screen(3, 5, 2);
  screen.feed("1\r\n2\r\n3\r\n4\r\nabcdefg\r\n6");
  EXPECT_EQ(screen.text(),
            "abcde"
            "fg\n6");
  // Rows 1, 2 and 4 went; two are kept, the oldest dropped.
  EXPECT_EQ(screen.scrollback_text(), "3\n4");
  screen.feed("\r\n7");  // the wrapped row goes out in two parts
  EXPECT_EQ(screen.scrollback_text(), "4\nabcde");
  screen.feed("\x1b[?1049h\r\n\r\n\r\n\r\n\x1b[?1049l");  // the alternate grid keeps none
  EXPECT_EQ(screen.scrollback_text(), "4\nabcde");
  // The cursor is on the last of three rows, so the two above it, "fg" and "6", go out and
  // displace both rows kept so far.
  screen.resize(1, 5);  // rows above the cursor go into the scrollback too
  EXPECT_EQ(screen.scrollback_text(), "fg\n6");
  screen.feed("\x1b[3J");
  EXPECT_EQ(screen.scrollback_text(), "");
  // Without the third argument nothing is kept, though row 1 has scrolled off here.
  Screen none(2, 5);
  none.feed("1\r\n2\r\n3");
  EXPECT_EQ(none.scrollback_text(), "");
}

TEST(Screen, SizesOutOfRangeAreRefused) {
  for (auto [rows, cols] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 5}, std::pair{4097, 10}}) {
    try {
      Screen screen(rows, cols);
      // Reached only when the constructor accepted the size. ADD_FAILURE does not leave the loop,
      // so the remaining sizes are still tried.
      ADD_FAILURE() << rows << "x" << cols;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "terminal size " + std::to_string(rows) + "x" + std::to_string(cols) + " is out of range");
    }
  }
  Screen screen(2, 2);
  EXPECT_THROW(screen.resize(2, 5000), Error);
  // A refused resize leaves the screen at its old size.
  EXPECT_EQ(screen.size(), (Size{2, 2}));
}

}  // namespace
}  // namespace qb::terminal
