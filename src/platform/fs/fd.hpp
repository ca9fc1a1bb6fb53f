// File descriptors: one that closes itself, and writing a whole text to one.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qb {

// An owned file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor (errors ignored) and leaves this empty.
  void reset();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd` (a blocking descriptor), resuming after signals. Throws the
// system error with `context` (os_error) when a write fails.
void write_all(int fd, std::string_view data, const std::string& context);

}  // namespace qb
