// A grid of terminal cells: rows of fixed width with a "wraps" flag per row, and the row
// moves a terminal needs (scrolling a band of rows, inserting and deleting cells). A cell is one
// 32-bit value: a character, a cluster (a character with combining marks, kept by the screen),
// the right half of a wide character, or nothing. A wide character is never left half:
// whatever cuts one in two empties both halves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qb::terminal {

inline constexpr uint32_t kEmptyCell = 0;
inline constexpr uint32_t kWideTail = 0xFFFFFFFF;     // right half of the character to its left
inline constexpr uint32_t kClusterFlag = 0x80000000;  // low bits: index of a cluster

class Grid {
 public:
  Grid(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // The cells of visible row `r` (0 = top), cols() of them.
  uint32_t* row(int r) { return cells_.data() + static_cast<size_t>(order_[r]) * cols_; }
  const uint32_t* row(int r) const { return cells_.data() + static_cast<size_t>(order_[r]) * cols_; }
  // Whether row `r` ran out of room and its text went on at the start of row r + 1.
  bool wraps(int r) const { return wraps_[order_[r]] != 0; }
  void set_wraps(int r, bool on) { wraps_[order_[r]] = on ? 1 : 0; }

  // Writes one character of `width` 1 or 2 at (r, col) (col + width <= cols), emptying the other
  // half of any wide character it overwrites a part of.
  void put(int r, int col, uint32_t value, int width);
  // Empties cells [from, to) of row `r`, and the other half of a wide character cut at an edge.
  void erase(int r, int from, int to);
  // Empties rows [from, to) entirely, wrap flags included.
  void erase_rows(int from, int to);
  // Moves rows top..bottom (inclusive) up by n: the top n go, n empty rows come in at the bottom.
  void scroll_up(int top, int bottom, int n);
  // Moves rows top..bottom (inclusive) down by n: the bottom n go, n empty rows come in at the top.
  void scroll_down(int top, int bottom, int n);
  // Shifts the cells from `col` right by n within row `r`; cells pushed past the edge are lost.
  void insert_cells(int r, int col, int n);
  // Removes n cells at `col` of row `r`, shifting the rest left and emptying the end.
  void delete_cells(int r, int col, int n);
  // Changes the size without reflowing: the first `drop_top` rows go, then rows are cut or
  // added (empty) at the bottom and cells cut or added (empty) at the right.
  void resize(int rows, int cols, int drop_top);

 private:
  // Empties the other half of a wide character that a change at [from, to) of row `r` cuts.
  void split_wide_at_edges(uint32_t* cells, int from, int to);

  int rows_, cols_;
  std::vector<uint32_t> cells_;  // rows_ * cols_, in storage order
  std::vector<uint8_t> wraps_;   // per storage row
  std::vector<int> order_;       // visible row -> storage row: scrolling only rotates this
};

}  // namespace qb::terminal
