/*
 * Runs libvterm on the bytes a test feeds it and reads the result back in the form Screen uses, so
 * that compare() can set the two side by side. Bytes enter through feed(); row_text() rebuilds a
 * row from libvterm's cells, and cursor() and take_replies() ask the terminal itself. compare()
 * only reads, so the caller must create both sides with the same size and feed them the same bytes
 * first.
 */
#include "platform/terminal/vterm_oracle.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>
#include <vterm.h>

#include "platform/terminal/char_width.hpp"

namespace qb::terminal::testing {
namespace {

void append_utf8(std::string& out, uint32_t c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  // The macro checks neither space nor value. U8_MAX_LENGTH has room for any one code point, and
  // row_text() sorts out kTail before it gets here.
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, static_cast<size_t>(length));
}

// What libvterm puts in chars[0] of the right half of a wide character; 0 there means an empty
// cell.
constexpr uint32_t kTail = static_cast<uint32_t>(-1);

}  // namespace

struct VtermOracle::Impl {
  VTerm* vt = nullptr;
  // Belongs to `vt` and is freed with it.
  VTermScreen* screen = nullptr;
  int rows, cols;
};

VtermOracle::VtermOracle(int rows, int cols) : impl_(new Impl{nullptr, nullptr, rows, cols}) {
  impl_->vt = vterm_new(rows, cols);
  vterm_set_utf8(impl_->vt, 1);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  vterm_screen_enable_altscreen(impl_->screen, 1);
  // The screen layer has to be reset once before it is used.
  vterm_screen_reset(impl_->screen, 1);
}

VtermOracle::~VtermOracle() {
  vterm_free(impl_->vt);
  delete impl_;
}

void VtermOracle::feed(std::string_view bytes) { vterm_input_write(impl_->vt, bytes.data(), bytes.size()); }

std::string VtermOracle::row_text(int r) const {
  // The whole row is read first, because how a cell reads depends on its neighbours.
  std::vector<VTermScreenCell> cells(static_cast<size_t>(impl_->cols));
  for (int c = 0; c < impl_->cols; ++c) vterm_screen_get_cell(impl_->screen, VTermPos{r, c}, &cells[c]);
  // Per cell: its text, "" for the right half of a wide character, " " for an empty cell.
  std::vector<std::string> shown(cells.size());
  for (int c = 0; c < impl_->cols; ++c) {
    const VTermScreenCell& cell = cells[c];
    // libvterm reports width 1 for a head whose tail was overwritten: the character tells.
    bool head = cell.chars[0] != 0 && cell.chars[0] != kTail && char_width(cell.chars[0]) == 2;
    // A head in the last column has no room for a tail and counts as cut.
    bool whole_pair = head && c + 1 < impl_->cols && cells[c + 1].chars[0] == kTail;
    if (cell.chars[0] == kTail) {
      // If `x` replaces the left half of a wide character, the tail left behind follows no head
      // and reads as a space.
      bool after_head = c > 0 && cells[c - 1].chars[0] != 0 && cells[c - 1].chars[0] != kTail &&
                        char_width(cells[c - 1].chars[0]) == 2;
      shown[c] = after_head ? "" : " ";
    } else if (cell.chars[0] == 0 || (head && !whole_pair)) {
      shown[c] = " ";
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(shown[c], cell.chars[i]);
    }
  }
  std::string out;
  // Typed spaces at the end go as well as empty cells.
  size_t end = shown.size();
  while (end > 0 && (shown[end - 1] == " " || shown[end - 1].empty())) --end;
  for (size_t c = 0; c < end; ++c) out += shown[c];
  return out;
}

Position VtermOracle::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  return {pos.row, pos.col};
}

std::string VtermOracle::take_replies() {
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = vterm_output_read(impl_->vt, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}

std::string compare(const Screen& ours, const VtermOracle& oracle) {
  std::string report;
  for (int r = 0; r < ours.size().rows; ++r) {
    std::string a = ours.row_text(r), b = oracle.row_text(r);
    if (a != b) report += fmt::format("row {:2}: ours   |{}|\n        libvterm |{}|\n", r, a, b);
  }
  Position pa = ours.cursor(), pb = oracle.cursor();
  if (!(pa == pb)) report += fmt::format("cursor: ours {},{} libvterm {},{}\n", pa.row, pa.col, pb.row, pb.col);
  return report;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  // Unsigned, so that byte 0xe4 prints as \xe4; as a signed char it would be negative.
  for (unsigned char b : bytes) {
    if (b == 0x1B) {
      out += "\\e";
    } else if (b == '\\') {
      // Doubled, so that a backslash in the input cannot be taken for the start of an escape.
      out += "\\\\";
    } else if (b < 0x20 || b >= 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace qb::terminal::testing
