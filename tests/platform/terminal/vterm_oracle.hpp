// libvterm as the reference our screen model is compared with, and the comparison itself:
// row texts and cursor, as a readable report of what differs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/screen.hpp"

namespace qb::terminal::testing {

// A libvterm terminal in UTF-8 mode with its alternate screen enabled.
class VtermOracle {
 public:
  VtermOracle(int rows, int cols);
  ~VtermOracle();
  VtermOracle(const VtermOracle&) = delete;
  VtermOracle& operator=(const VtermOracle&) = delete;

  void feed(std::string_view bytes);
  // Row `r` read the way Screen::row_text reads ours. libvterm keeps the halves of a wide
  // character that something cut in two (a head without its tail, a tail without its head);
  // they read as empty cells, which is what our grid holds there.
  std::string row_text(int r) const;
  Position cursor() const;
  // What libvterm wants to send back to the program.
  std::string take_replies();

 private:
  struct Impl;
  Impl* impl_;
};

// Empty when `ours` and `oracle` show the same rows and cursor; else a report naming each row
// that differs, with both texts.
std::string compare(const Screen& ours, const VtermOracle& oracle);

// `bytes` with controls and non-ASCII shown as escapes, for failure messages.
std::string escaped(std::string_view bytes);

}  // namespace qb::terminal::testing
