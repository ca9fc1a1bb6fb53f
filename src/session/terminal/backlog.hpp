// The retained output of a terminal session: its most recent bytes, at most 512 KiB, for a
// viewer that connects late (the session API's snapshot). A ring, so that a program writing
// fast pays one copy per chunk, not a shift of the whole backlog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::session::terminal {

class Backlog {
 public:
  static constexpr size_t kCapacity = 524'288;

  // Appends `bytes`; beyond the capacity the oldest bytes go, so exactly the last kCapacity
  // bytes of everything appended remain.
  void append(std::string_view bytes);
  // The retained bytes, oldest first.
  std::string bytes() const;
  size_t size() const { return size_; }
  void clear();

 private:
  std::vector<char> ring_;  // grows up to kCapacity
  size_t start_ = 0;        // index of the oldest byte
  size_t size_ = 0;
};

}  // namespace qb::session::terminal
