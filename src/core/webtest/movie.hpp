// Movie files of a recorded browser tab: QuickTime movies with one Photo-JPEG video track. The
// file is written as the frames arrive (a 28-byte head, then the JPEG bytes back to back); the
// index of the frames goes after them when the recording is finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"

namespace qb::core::webtest {

// The frames' bytes may not bring the file's frame area past this.
inline constexpr uint64_t kMovieByteLimit = 3'500'000'000;

class MovieWriter {
 public:
  // Creates (or empties) the file; the head waits in the 8192-byte buffer. Throws the system's
  // error when the file cannot be created.
  static MovieWriter create(const std::filesystem::path& path, uint16_t width, uint16_t height);

  MovieWriter(MovieWriter&&) noexcept = default;
  MovieWriter& operator=(MovieWriter&&) noexcept = default;
  // A writer given up unfinished flushes what it can and closes its file; the file stays.
  ~MovieWriter();

  // Appends one JPEG frame taken `time_ms` after the start (never earlier than the frame before).
  // Fails with "the recording is too large" and changes nothing when the frame would bring the
  // total past kMovieByteLimit. A write error is thrown after the file is cut back to the last
  // whole frame, so the recording stays finishable.
  void append_frame(std::string_view jpeg, uint32_t time_ms);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<uint32_t>& sizes() const { return sizes_; }
  const std::vector<uint32_t>& times() const { return times_; }
  uint64_t total() const { return total_; }
  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }

 private:
  friend std::filesystem::path frames_to_movie(MovieWriter writer, uint32_t stop_ms);
  MovieWriter() = default;
  void write(std::string_view bytes);  // through the buffer
  void flush();
  // Back to `total_` bytes, in the buffer and on disk, after a failed write.
  void cut_back();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::string buffer_;
  uint64_t flushed_ = 0;  // bytes on disk
  std::vector<uint32_t> sizes_;
  std::vector<uint32_t> times_;
  uint64_t total_ = 0;
  uint16_t width_ = 0, height_ = 0;
};

// The index box of a movie ("moov"), laid out byte for byte.
std::string build_moov(uint16_t width, uint16_t height, uint32_t duration_ms,
                       std::span<const std::pair<uint32_t, uint32_t>> time_table,
                       std::span<const uint32_t> sizes, std::span<const uint32_t> offsets);

// A movie without a single frame: "nothing was recorded".
class NothingRecorded : public Error {
 public:
  NothingRecorded() : Error("nothing was recorded") {}
};

// Finishes the movie: durations from the frame times (at least 1 ms; the last frame lasts until
// `stop_ms`, at least 100 ms), the index after the frames, the frame area's size in the head.
// Returns the file's path. NothingRecorded for a writer without frames.
std::filesystem::path frames_to_movie(MovieWriter writer, uint32_t stop_ms);

}  // namespace qb::core::webtest
