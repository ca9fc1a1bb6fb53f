/*
 * Stores a screen of character cells and edits it in place, keeping both halves of a two-cell
 * character together. Such a character is its value followed by kWideTail, so an edit that cuts
 * between the two blanks the half left behind. Scrolling rotates order_ and blanks the rows that
 * come free, so no surviving cells are copied.
 */
#include "platform/terminal/grid.hpp"

#include <algorithm>
#include <numeric>

namespace qb::terminal {

Grid::Grid(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(static_cast<size_t>(rows) * cols, kEmptyCell), wraps_(rows, 0), order_(rows) {
  std::iota(order_.begin(), order_.end(), 0);
}

// Must run before the caller overwrites [from, to), since it looks for tails still in place. Only
// the halves outside the range are blanked; the caller replaces those inside.
void Grid::split_wide_at_edges(uint32_t* cells, int from, int to) {
  if (from > 0 && from < cols_ && cells[from] == kWideTail) cells[from - 1] = kEmptyCell;
  if (to > 0 && to < cols_ && cells[to] == kWideTail) cells[to] = kEmptyCell;
}

void Grid::put(int r, int col, uint32_t value, int width) {
  uint32_t* cells = row(r);
  split_wide_at_edges(cells, col, col + width);
  cells[col] = value;
  if (width == 2) cells[col + 1] = kWideTail;
}

void Grid::erase(int r, int from, int to) {
  if (from >= to) return;
  uint32_t* cells = row(r);
  split_wide_at_edges(cells, from, to);
  std::fill(cells + from, cells + to, kEmptyCell);
}

void Grid::erase_rows(int from, int to) {
  for (int r = from; r < to; ++r) {
    std::fill(row(r), row(r) + cols_, kEmptyCell);
    set_wraps(r, false);
  }
}

void Grid::scroll_up(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  // With top 0, bottom 4 and n 2, the order 0 1 2 3 4 becomes 2 3 4 0 1, and rows 3 and 4 are then
  // blanked for reuse.
  std::rotate(order_.begin() + top, order_.begin() + top + n, order_.begin() + bottom + 1);
  erase_rows(bottom + 1 - n, bottom + 1);
}

void Grid::scroll_down(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  std::rotate(order_.begin() + top, order_.begin() + bottom + 1 - n, order_.begin() + bottom + 1);
  erase_rows(top, top + n);
}

void Grid::insert_cells(int r, int col, int n) {
  uint32_t* cells = row(r);
  n = std::min(n, cols_ - col);
  if (n <= 0) return;
  // Inserting inside a wide character splits it: both halves go.
  if (col > 0 && cells[col] == kWideTail) cells[col - 1] = cells[col] = kEmptyCell;
  // A wide character whose right half is about to be pushed past the edge goes too.
  if (cols_ - n > col && cells[cols_ - n] == kWideTail) cells[cols_ - n - 1] = kEmptyCell;
  // Copies from the right because the ranges overlap.
  std::copy_backward(cells + col, cells + cols_ - n, cells + cols_);
  std::fill(cells + col, cells + col + n, kEmptyCell);
}

void Grid::delete_cells(int r, int col, int n) {
  uint32_t* cells = row(r);
  n = std::min(n, cols_ - col);
  // Has to precede the copy, or a tail at col + n would be moved to col without its first half.
  split_wide_at_edges(cells, col, col + n);
  std::copy(cells + col + n, cells + cols_, cells + col);
  std::fill(cells + cols_ - n, cells + cols_, kEmptyCell);
}

void Grid::resize(int rows, int cols, int drop_top) {
  Grid next(rows, cols);
  for (int r = 0; r < rows && r + drop_top < rows_; ++r) {
    const uint32_t* from = row(r + drop_top);
    uint32_t* to = next.row(r);
    int keep = std::min(cols, cols_);
    std::copy(from, from + keep, to);
    // Narrowing to 40 columns cuts a wide character at 39-40, so its copied first half is blanked.
    if (keep < cols_ && from[keep] == kWideTail) to[keep - 1] = kEmptyCell;
    next.set_wraps(r, wraps(r + drop_top));
  }
  *this = std::move(next);
}

}  // namespace qb::terminal
