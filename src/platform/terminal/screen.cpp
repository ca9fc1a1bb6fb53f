#include "platform/terminal/screen.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/terminal/char_width.hpp"
#include "platform/terminal/grid.hpp"
#include "platform/terminal/parser.hpp"

namespace qb::terminal {
namespace {

// A character with its combining marks holds at most this many code points.
constexpr size_t kMaxClusterLength = 6;
constexpr int kTabWidth = 8;

void check_size(int rows, int cols) {
  if (rows < 1 || cols < 1 || rows > Screen::kMaxSide || cols > Screen::kMaxSide) {
    fail("terminal size {}x{} is out of range", rows, cols);
  }
}

void append_utf8(std::string& out, char32_t c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, static_cast<size_t>(length));
}

bool is_blank(uint32_t cell) { return cell == kEmptyCell || cell == ' '; }

struct SavedCursor {
  bool set = false;
  Position pos;
  bool origin = false;
};

// Rows scrolled off the top of the primary grid, oldest first, in a ring of fixed capacity.
class Scrollback {
 public:
  explicit Scrollback(size_t capacity) : capacity_(capacity) {}
  size_t size() const { return rows_.size(); }
  bool enabled() const { return capacity_ > 0; }
  void push(const uint32_t* cells, int cols, bool wraps) {
    if (capacity_ == 0) return;
    if (rows_.size() < capacity_) {
      rows_.emplace_back();
      wraps_.push_back(0);
    } else {
      start_ = (start_ + 1) % capacity_;
    }
    size_t slot = (start_ + rows_.size() - 1) % capacity_;
    rows_[slot].assign(cells, cells + cols);
    wraps_[slot] = wraps ? 1 : 0;
  }
  std::vector<uint32_t>& row(size_t i) { return rows_[(start_ + i) % capacity_]; }
  const std::vector<uint32_t>& row(size_t i) const { return rows_[(start_ + i) % capacity_]; }
  bool wraps(size_t i) const { return wraps_[(start_ + i) % capacity_] != 0; }
  void clear() {
    rows_.clear();
    wraps_.clear();
    start_ = 0;
  }

 private:
  size_t capacity_;
  size_t start_ = 0;
  std::vector<std::vector<uint32_t>> rows_;
  std::vector<uint8_t> wraps_;
};

}  // namespace

struct Screen::Impl final : Handler {
  Impl(int rows, int cols, int scrollback_lines)
      : primary(rows, cols), alternate(rows, cols), scrollback(static_cast<size_t>(std::max(scrollback_lines, 0))) {
    reset_tabs(0);
    bottom = rows - 1;
  }

  Grid primary, alternate;
  bool alt = false;
  Position cur;
  bool pending_wrap = false;
  bool autowrap = true, origin = false, insert = false;
  bool bracketed_paste = false;  // mode 2004
  int top = 0, bottom = 0;
  std::vector<uint8_t> tabs;
  std::array<SavedCursor, 2> saved;  // per grid: primary, alternate
  // Characters with combining marks; a cell refers to one by index. Unused ones are dropped
  // when the pool has doubled since the last sweep.
  std::vector<std::u32string> clusters;
  size_t sweep_at = 1024;
  // Where the last character went, while nothing but text has come since: combining marks
  // join it.
  bool can_combine = false;
  Position last_glyph;
  // The last character written, for REP.
  uint32_t last_value = kEmptyCell;
  int last_width = 1;
  Scrollback scrollback;
  std::string replies;
  Parser parser;

  Grid& grid() { return alt ? alternate : primary; }
  const Grid& grid() const { return alt ? alternate : primary; }
  int rows() const { return primary.rows(); }
  int cols() const { return primary.cols(); }

  void reset_tabs(int from) {
    tabs.resize(static_cast<size_t>(cols()));
    for (int c = from; c < cols(); ++c) tabs[c] = c % kTabWidth == 0 ? 1 : 0;
  }

  // --- text in ---------------------------------------------------------------------------

  void print_ascii(std::string_view run) override {
    Grid& g = grid();
    const int width = cols();
    int last_col = cur.col;
    size_t i = 0;
    while (i < run.size()) {
      if (pending_wrap) wrap_line();
      int n = static_cast<int>(std::min(run.size() - i, static_cast<size_t>(width - cur.col)));
      if (insert) g.insert_cells(cur.row, cur.col, n);
      g.erase(cur.row, cur.col, cur.col + n);  // settles wide characters cut at either edge
      uint32_t* cells = g.row(cur.row);
      for (int k = 0; k < n; ++k) cells[cur.col + k] = static_cast<unsigned char>(run[i + k]);
      i += static_cast<size_t>(n);
      last_col = cur.col + n - 1;
      cur.col += n;
      if (cur.col == width) {
        cur.col = width - 1;
        if (autowrap) {
          pending_wrap = true;
        } else if (i < run.size()) {
          // Without autowrap the rest of the run overwrites the last cell: the last one stays.
          cells[width - 1] = static_cast<unsigned char>(run.back());
          i = run.size();
        }
      }
    }
    last_glyph = {cur.row, last_col};
    last_value = static_cast<unsigned char>(run.back());
    last_width = 1;
    can_combine = true;
  }

  void print(char32_t c) override {
    int width = char_width(c);
    if (width == 0) {
      combine(c);
      return;
    }
    put_glyph(c, width);
  }

  void put_glyph(uint32_t value, int width) {
    if (pending_wrap) wrap_line();
    if (width == 2 && cur.col == cols() - 1) {
      if (cols() < 2) return;  // no room for it anywhere
      if (autowrap) {
        wrap_line();
      } else {
        cur.col = cols() - 2;
      }
    }
    Grid& g = grid();
    if (insert) g.insert_cells(cur.row, cur.col, width);
    g.put(cur.row, cur.col, value, width);
    last_glyph = cur;
    last_value = value;
    last_width = width;
    can_combine = true;
    // At the right edge the cursor stays on the character just written.
    if (cur.col + width >= cols()) {
      pending_wrap = autowrap;
    } else {
      cur.col += width;
    }
  }

  void combine(char32_t mark) {
    if (!can_combine) return;  // nothing to join: the mark is dropped
    uint32_t* cells = grid().row(last_glyph.row);
    int col = last_glyph.col;
    if (cells[col] == kWideTail && col > 0) --col;
    uint32_t value = cells[col];
    if (value == kEmptyCell || value == kWideTail) return;
    std::u32string joined = (value & kClusterFlag) ? clusters[value & ~kClusterFlag] : std::u32string(1, value);
    if (joined.size() >= kMaxClusterLength) return;
    joined += mark;
    if (clusters.size() >= sweep_at) sweep_clusters();
    clusters.push_back(std::move(joined));
    cells[col] = kClusterFlag | static_cast<uint32_t>(clusters.size() - 1);
    if (last_value == value) last_value = cells[col];
  }

  // Drops clusters no cell refers to any more and renumbers the rest.
  void sweep_clusters() {
    std::vector<uint32_t> renumber(clusters.size(), kEmptyCell);
    std::vector<std::u32string> kept;
    auto visit = [&](uint32_t& cell) {
      if (cell == kWideTail || !(cell & kClusterFlag)) return;
      uint32_t& to = renumber[cell & ~kClusterFlag];
      if (to == kEmptyCell) {
        kept.push_back(std::move(clusters[cell & ~kClusterFlag]));
        to = kClusterFlag | static_cast<uint32_t>(kept.size() - 1);
      }
      cell = to;
    };
    for (Grid* g : {&primary, &alternate}) {
      for (int r = 0; r < g->rows(); ++r) {
        uint32_t* cells = g->row(r);
        for (int c = 0; c < g->cols(); ++c) visit(cells[c]);
      }
    }
    for (size_t i = 0; i < scrollback.size(); ++i) {
      for (uint32_t& cell : scrollback.row(i)) visit(cell);
    }
    visit(last_value);
    clusters = std::move(kept);
    sweep_at = std::max<size_t>(1024, clusters.size() * 2);
  }

  // --- moves -------------------------------------------------------------------------------

  void wrap_line() {
    grid().set_wraps(cur.row, true);
    cur.col = 0;
    pending_wrap = false;
    linefeed();
  }

  // LF, IND and RI end a pending wrap only when the cursor moves: one that scrolls the margins
  // (or cannot move) leaves it pending, so the next character still starts a new row.
  void linefeed() {
    if (cur.row == bottom) {
      scroll_up(1);
    } else if (cur.row < rows() - 1) {
      ++cur.row;
      pending_wrap = false;
    }
  }

  void reverse_index() {
    if (cur.row == top) {
      grid().scroll_down(top, bottom, 1);
    } else if (cur.row > 0) {
      --cur.row;
      pending_wrap = false;
    }
  }

  // Scrolls the margins up by n; on the primary grid with the top margin at the top, the rows
  // that go are kept in the scrollback.
  void scroll_up(int n) {
    Grid& g = grid();
    if (!alt && top == 0 && scrollback.enabled()) {
      for (int r = 0; r < std::min(n, bottom + 1); ++r) scrollback.push(g.row(r), g.cols(), g.wraps(r));
    }
    g.scroll_up(top, bottom, n);
  }

  // Empties cells [from, to) of row r; a row erased through its last cell no longer wraps.
  void erase_cells(int r, int from, int to) {
    grid().erase(r, from, to);
    if (to >= cols()) grid().set_wraps(r, false);
  }

  // Inserting and deleting (cells or lines) works only with the cursor inside the top and
  // bottom margins, as DEC terminals do.
  bool in_margins() const { return cur.row >= top && cur.row <= bottom; }

  void move_to(int row, int col) {
    pending_wrap = false;
    cur.row = std::clamp(row, 0, rows() - 1);
    cur.col = std::clamp(col, 0, cols() - 1);
  }

  // CUP and VPA: rows count from the top margin in origin mode and stay inside the margins.
  void move_to_row(int row_from_1) {
    if (origin) {
      move_to(std::min(top + row_from_1 - 1, bottom), cur.col);
    } else {
      move_to(row_from_1 - 1, cur.col);
    }
  }

  // Tabs end a pending wrap only when the cursor moves.
  void tab_forward(int n) {
    int from = cur.col;
    while (n-- > 0 && cur.col < cols() - 1) {
      do {
        ++cur.col;
      } while (cur.col < cols() - 1 && !tabs[cur.col]);
    }
    if (cur.col != from) pending_wrap = false;
  }

  void tab_backward(int n) {
    int from = cur.col;
    while (n-- > 0 && cur.col > 0) {
      do {
        --cur.col;
      } while (cur.col > 0 && !tabs[cur.col]);
    }
    if (cur.col != from) pending_wrap = false;
  }

  void save_cursor() { saved[alt] = {true, cur, origin}; }

  // Back to the saved place (home when nothing was saved). A pending wrap stays pending only
  // when the cursor does not move.
  void restore_cursor() {
    const SavedCursor& s = saved[alt];
    origin = s.set && s.origin;
    Position to = s.set ? s.pos : Position{};
    if (!(to == cur)) move_to(to.row, to.col);
  }

  void show_alternate(bool on) {
    alt = on;
    can_combine = false;
  }

  void full_reset() {
    primary.erase_rows(0, rows());
    alternate.erase_rows(0, rows());
    alt = false;
    cur = {};
    pending_wrap = false;
    autowrap = true;
    origin = false;
    insert = false;
    bracketed_paste = false;
    top = 0;
    bottom = rows() - 1;
    reset_tabs(0);
    saved = {};
    last_value = kEmptyCell;
  }

  void reply(std::string_view bytes) {
    if (replies.size() + bytes.size() <= kMaxPendingReplies) replies += bytes;
  }

  // --- controls and sequences --------------------------------------------------------------

  void control(uint8_t byte) override {
    can_combine = false;
    switch (byte) {
      case 0x08:  // BS
        pending_wrap = false;
        if (cur.col > 0) --cur.col;
        break;
      case 0x09:  // HT
        tab_forward(1);
        break;
      case 0x0A:  // LF
      case 0x0B:  // VT
      case 0x0C:  // FF
        linefeed();
        break;
      case 0x0D:  // CR
        pending_wrap = false;
        cur.col = 0;
        break;
      default:  // BEL, SO, SI and the rest do not change the screen
        break;
    }
  }

  void escape(char intermediate, char final) override {
    can_combine = false;
    if (intermediate != 0) return;  // character set designations and the like
    switch (final) {
      case '7': save_cursor(); break;
      case '8': restore_cursor(); break;
      case 'D': linefeed(); break;
      case 'E':
        cur.col = 0;
        pending_wrap = false;
        linefeed();
        break;
      case 'H': tabs[cur.col] = 1; break;
      case 'M': reverse_index(); break;
      case 'c': full_reset(); break;
      default: break;
    }
  }

  void csi(const Csi& s) override {
    can_combine = false;
    if (s.intermediate != 0) return;
    if (s.marker == '?') {
      if (s.final == 'h' || s.final == 'l') {
        for (int i = 0; i < std::max(s.count, 1); ++i) set_dec_mode(s.arg(i, 0), s.final == 'h');
      }
      return;
    }
    if (s.marker != 0) return;
    Grid& g = grid();
    const int n = s.count_arg(0);
    switch (s.final) {
      case '@':
        if (in_margins()) g.insert_cells(cur.row, cur.col, n);
        break;
      case 'A': move_to(std::max(cur.row >= top ? top : 0, cur.row - n), cur.col); break;
      case 'B': move_to(std::min(cur.row <= bottom ? bottom : rows() - 1, cur.row + n), cur.col); break;
      case 'C': move_to(cur.row, cur.col + n); break;
      case 'D': move_to(cur.row, cur.col - n); break;
      case 'E': move_to(std::min(cur.row <= bottom ? bottom : rows() - 1, cur.row + n), 0); break;
      case 'F': move_to(std::max(cur.row >= top ? top : 0, cur.row - n), 0); break;
      case 'G':
      case '`': move_to(cur.row, s.count_arg(0) - 1); break;
      case 'H':
      case 'f':
        move_to_row(s.count_arg(0));
        move_to(cur.row, s.count_arg(1) - 1);
        break;
      case 'd': move_to_row(s.count_arg(0)); break;
      case 'I': tab_forward(n); break;
      case 'Z': tab_backward(n); break;
      case 'J': erase_display(s.arg(0, 0)); break;
      case 'K': erase_line(s.arg(0, 0)); break;
      case 'L':
      case 'M':
        if (in_margins()) {
          if (s.final == 'L') {
            g.scroll_down(cur.row, bottom, n);
          } else {
            g.scroll_up(cur.row, bottom, n);
          }
        }
        break;
      case 'P':
        if (in_margins()) g.delete_cells(cur.row, cur.col, n);
        break;
      case 'S': scroll_up(n); break;
      case 'T':
        if (s.count <= 1) g.scroll_down(top, bottom, n);  // with more it is a mouse request
        break;
      case 'X': erase_cells(cur.row, cur.col, std::min(cols(), cur.col + n)); break;
      case 'b': repeat_last(n); break;
      case 'c':
        if (s.arg(0, 0) == 0) reply("\x1b[?1;2c");
        break;
      case 'g':
        if (s.arg(0, 0) == 0) tabs[cur.col] = 0;
        if (s.arg(0, 0) == 3) std::fill(tabs.begin(), tabs.end(), 0);
        break;
      case 'h':
      case 'l':
        for (int i = 0; i < s.count; ++i) {
          if (s.arg(i, 0) == 4) insert = s.final == 'h';
        }
        break;
      case 'n':
        if (s.arg(0, 0) == 5) reply("\x1b[0n");
        if (s.arg(0, 0) == 6) reply(fmt::format("\x1b[{};{}R", cur.row - (origin ? top : 0) + 1, cur.col + 1));
        break;
      case 'r': set_margins(s.count_arg(0), s.arg(1, 0) == 0 ? rows() : s.arg(1, 0)); break;
      case 's':
        if (s.count == 0) save_cursor();
        break;
      case 'u':
        if (s.count == 0) restore_cursor();
        break;
      default: break;  // SGR and everything else: nothing on the grid changes
    }
  }

  void erase_display(int how) {
    Grid& g = grid();
    switch (how) {
      case 0:
        erase_cells(cur.row, cur.col, cols());
        g.erase_rows(cur.row + 1, rows());
        break;
      case 1:
        g.erase_rows(0, cur.row);
        erase_cells(cur.row, 0, cur.col + 1);
        break;
      case 2: g.erase_rows(0, rows()); break;
      case 3: scrollback.clear(); break;
      default: break;
    }
  }

  void erase_line(int how) {
    switch (how) {
      case 0: erase_cells(cur.row, cur.col, cols()); break;
      case 1: erase_cells(cur.row, 0, cur.col + 1); break;
      case 2: erase_cells(cur.row, 0, cols()); break;
      default: break;
    }
  }

  void repeat_last(int n) {
    if (last_value == kEmptyCell) return;
    uint32_t value = last_value;
    int width = last_width;
    for (int i = 0; i < n; ++i) put_glyph(value, width);
  }

  void set_margins(int top_from_1, int bottom_from_1) {
    bottom_from_1 = std::min(bottom_from_1, rows());
    if (top_from_1 >= bottom_from_1) return;
    top = top_from_1 - 1;
    bottom = bottom_from_1 - 1;
    move_to(origin ? top : 0, 0);
  }

  void set_dec_mode(int mode, bool on) {
    switch (mode) {
      case 6:
        origin = on;
        move_to(origin ? top : 0, 0);
        break;
      case 7: autowrap = on; break;  // a wrap already pending still happens
      case 47: show_alternate(on); break;
      case 1047:
        if (on && !alt) alternate.erase_rows(0, rows());
        show_alternate(on);
        break;
      case 1048:
        if (on) {
          save_cursor();
        } else {
          restore_cursor();
        }
        break;
      case 1049:
        if (on) {
          save_cursor();
          if (!alt) alternate.erase_rows(0, rows());
          show_alternate(true);
        } else {
          show_alternate(false);
          restore_cursor();
        }
        break;
      case 2004: bracketed_paste = on; break;
      default: break;  // cursor keys, mouse, focus and the rest
    }
  }

  // --- size ----------------------------------------------------------------------------------

  void resize(int new_rows, int new_cols) {
    int drop_top = std::max(0, cur.row - (new_rows - 1));
    if (scrollback.enabled()) {
      for (int r = 0; r < drop_top; ++r) scrollback.push(primary.row(r), primary.cols(), primary.wraps(r));
    }
    int old_cols = cols();
    primary.resize(new_rows, new_cols, drop_top);
    alternate.resize(new_rows, new_cols, drop_top);
    auto fit = [&](Position p) {
      return Position{std::clamp(p.row - drop_top, 0, new_rows - 1), std::min(p.col, new_cols - 1)};
    };
    cur = fit(cur);
    pending_wrap = false;
    for (SavedCursor& s : saved) s.pos = fit(s.pos);
    top = 0;
    bottom = new_rows - 1;
    reset_tabs(std::min(old_cols, new_cols));
    can_combine = false;
  }

  // --- text out ------------------------------------------------------------------------------

  void append_cell(std::string& out, uint32_t cell) const {
    if (cell == kWideTail) return;
    if (cell == kEmptyCell) {
      out += ' ';
    } else if (cell & kClusterFlag) {
      for (char32_t c : clusters[cell & ~kClusterFlag]) append_utf8(out, c);
    } else {
      append_utf8(out, cell);
    }
  }

  // Appends cells [0, end) of a row, where `end` drops the trailing blank cells, or for a row
  // that wraps only the trailing empty ones (a wide character that did not fit left them).
  void append_row(std::string& out, const uint32_t* cells, int width, bool wraps) const {
    int end = width;
    if (wraps) {
      while (end > 0 && cells[end - 1] == kEmptyCell) --end;
    } else {
      while (end > 0 && is_blank(cells[end - 1])) --end;
    }
    for (int c = 0; c < end; ++c) append_cell(out, cells[c]);
  }

  template <typename RowAt>
  std::string join_rows(size_t count, RowAt row_at) const {
    std::string out;
    size_t keep = 0;  // length without the trailing empty lines
    for (size_t r = 0; r < count; ++r) {
      auto [cells, width, wraps] = row_at(r);
      bool continues = wraps && r + 1 < count;
      append_row(out, cells, width, continues);
      if (!continues) {
        if (!out.empty() && out.back() != '\n') keep = out.size();
        if (r + 1 < count) out += '\n';
      }
    }
    // Lines with text end at `keep`; what follows is only line breaks.
    out.resize(keep);
    return out;
  }
};

Screen::Screen(int rows, int cols, int scrollback_lines) {
  check_size(rows, cols);
  impl_ = std::make_unique<Impl>(rows, cols, scrollback_lines);
}

Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::string_view bytes) { impl_->parser.feed(bytes, *impl_); }

void Screen::resize(int rows, int cols) {
  check_size(rows, cols);
  impl_->resize(rows, cols);
}

Size Screen::size() const { return {impl_->rows(), impl_->cols()}; }

Position Screen::cursor() const { return impl_->cur; }

bool Screen::bracketed_paste() const { return impl_->bracketed_paste; }

std::string Screen::text() const {
  const Grid& g = impl_->grid();
  return impl_->join_rows(static_cast<size_t>(g.rows()), [&](size_t r) {
    return std::tuple{g.row(static_cast<int>(r)), g.cols(), g.wraps(static_cast<int>(r))};
  });
}

std::string Screen::row_text(int row) const {
  const Grid& g = impl_->grid();
  std::string out;
  if (row < 0 || row >= g.rows()) return out;
  impl_->append_row(out, g.row(row), g.cols(), false);
  return out;
}

bool Screen::row_wraps(int row) const {
  const Grid& g = impl_->grid();
  return row >= 0 && row < g.rows() && g.wraps(row);
}

std::string Screen::scrollback_text() const {
  const Scrollback& sb = impl_->scrollback;
  return impl_->join_rows(sb.size(), [&](size_t r) {
    const std::vector<uint32_t>& cells = sb.row(r);
    return std::tuple{cells.data(), static_cast<int>(cells.size()), sb.wraps(r)};
  });
}

std::string Screen::take_replies() { return std::exchange(impl_->replies, {}); }

}  // namespace qb::terminal
