// The terminal screen model: what a program in a pseudo-terminal shows, rebuilt from the bytes
// it writes. An engine without I/O: bytes go in with feed(), the screen comes out as text, and
// the answers the program asked for (cursor position, status) wait in take_replies() for the
// caller to write back. Colours and other attributes are read and dropped.
//
// It keeps a primary grid and an alternate one (modes 47, 1047, 1049), scroll margins, tab
// stops, autowrap with a pending-wrap state, origin and insert modes, wide characters
// (char_width.hpp) and combining marks (up to five on a character; more are dropped), and
// whether pastes are to be bracketed. Other modes and unknown sequences are read and ignored.
// Where terminals differ: a pending wrap ends only when the cursor moves, so a line feed that
// scrolls leaves it pending (as in libvterm and tmux); inserting and deleting cells or lines
// works only inside the top and bottom margins (as DEC specifies); each grid has its own saved
// cursor, and DECSC saves origin mode (as in xterm).
//
// Resizing does not reflow. When the rows shrink and the cursor would fall below the new last
// row, rows go from the top (into the scrollback on the primary grid) until the cursor row is
// the last; then rows are cut or added (empty) at the bottom, and cells cut or added (empty) at
// the right, where a wide character cut in half goes. Both grids move the same way; the
// cursor and saved cursors are kept in range, the scroll margins reset to the whole screen, and
// new columns get a tab stop every 8.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qb::terminal {

struct Size {
  int rows = 0;
  int cols = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int row = 0;  // from 0 at the top
  int col = 0;  // from 0 at the left
  bool operator==(const Position&) const = default;
};

// Not thread-safe: one owner feeds and reads it, or share it behind a mutex.
class Screen {
 public:
  // Rows and columns from 1 to kMaxSide.
  static constexpr int kMaxSide = 4096;
  // Replies not yet taken beyond this many bytes are dropped, so a program that floods
  // requests cannot grow memory.
  static constexpr size_t kMaxPendingReplies = 4096;

  // A blank screen that keeps up to `scrollback_lines` rows scrolled off the top of the primary
  // grid. Throws Error "terminal size {rows}x{cols} is out of range" for a side outside
  // 1..kMaxSide.
  Screen(int rows, int cols, int scrollback_lines = 0);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;

  // Reads program output. Any split is fine: a sequence or character cut between two calls
  // continues in the next. Bytes that are not UTF-8 show as U+FFFD.
  void feed(std::string_view bytes);
  // Changes the size of both grids (see above). Throws Error as the constructor does.
  void resize(int rows, int cols);
  Size size() const;
  // Where the next character goes; at the right edge while a wrap is pending.
  Position cursor() const;
  // Whether the program asked for pasted text to come bracketed (mode 2004, "\x1b[?2004h") and
  // has not turned that off since; a full reset turns it off.
  bool bracketed_paste() const;

  // The text of the grid being shown: its rows from top to bottom as lines separated by "\n",
  // where a row that wrapped goes on in the same line, without empty lines at the end. Each row
  // reads as row_text(), except that a row that wraps keeps its trailing spaces (they are part of
  // the line) and drops only the empty cells a wide character that did not fit left behind.
  std::string text() const;
  // One visible row as text: wide characters once, combining marks with their character, empty
  // cells as spaces, and no blank (empty or space) cells at the end. Empty for a row out of range.
  std::string row_text(int row) const;
  // Whether the row's text went on at the start of the next row by autowrap.
  bool row_wraps(int row) const;
  // The rows scrolled off the top of the primary grid that are kept, oldest first, joined as in
  // text(); empty without scrollback.
  std::string scrollback_text() const;

  // The bytes the program asked to be sent back (cursor position and status reports, device
  // attributes), in request order; leaves none pending.
  std::string take_replies();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::terminal
