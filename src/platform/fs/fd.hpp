// File descriptors: one that closes itself, and reading and writing one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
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

// Makes the process's descriptor table hold at least `count` descriptors (fewer where the
// process may not open that many), so that opening many files one after another does not grow it
// a doubling at a time: in a process with threads, each growth waits until every processor has
// passed a quiescent point, 15-50 ms here, the longer the busier the machine. The table never
// shrinks; a table already that large costs nothing. Best effort: nothing is left open, and a
// failure leaves the table to grow as before.
void reserve_descriptors(size_t count);

// One read of up to `buffer.size()` bytes, resumed after signals: the bytes read (0 at the end),
// or -1 with errno set.
ssize_t read_some(int fd, std::span<char> buffer);

// Appends what `fd` gives to `out` until its end, or until `out` holds more than `most` bytes
// (it then holds `most` + 1: the caller learns there was more without reading it all). Resumes
// after signals; returns 0, or the errno of the read that failed (`out` keeps what came before).
int read_all(int fd, std::string& out, size_t most = SIZE_MAX - 1);

// How a descriptor is written: by write(2), or, on a socket, by send(2) with MSG_NOSIGNAL, so that
// a peer gone away gives EPIPE rather than a SIGPIPE that ends the process; `send_nowait` also
// never waits for room (MSG_DONTWAIT), as if the socket were non-blocking.
enum class WriteBy { write, send, send_nowait };

// One write of as much of `data` as `fd` takes, resumed after signals: the bytes written, or -1
// with errno set (EAGAIN where a non-blocking write finds no room). For writers that handle short
// writes themselves, and for appends that must stay one write so that lines never interleave.
ssize_t write_some(int fd, std::string_view data, WriteBy by = WriteBy::write);

// Writes all of `data` to `fd` (a blocking descriptor), resuming after signals. Throws the
// system error with `context` (os_error) when a write fails.
void write_all(int fd, std::string_view data, const std::string& context, WriteBy by = WriteBy::write);

}  // namespace qb
