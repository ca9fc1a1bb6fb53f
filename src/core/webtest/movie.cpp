/*
 * Writes a QuickTime movie in one pass: create puts a 28-byte head in the buffer, append_frame
 * adds the JPEG bytes behind it and notes their sizes and times, and frames_to_movie appends the
 * index and fills in the size that the head left at zero. total_ marks where the last whole frame
 * ends, while flushed_ and buffer_ tell how far the output has got; after a failed write cut_back
 * uses total_ to drop the surplus. The frame offsets are summed from the sizes, so they rest on
 * this agreement.
 */
#include "core/webtest/movie.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"

namespace qb::core::webtest {

namespace {

constexpr size_t kBufferSize = 8192;
constexpr uint64_t kHeadSize = 28;

// The high byte goes first, as QuickTime files want it: 20 becomes the bytes 00 00 00 14.
void put32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}
void put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v);
}
void zeros(std::string& out, size_t n) { out.append(n, '\0'); }

// A box: its size, its type, its body.
std::string box(std::string_view type, std::string_view body) {
  std::string out;
  // The size counts its own four bytes and the four of the type, so a body of 4 bytes gives 12.
  put32(out, uint32_t(8 + body.size()));
  out += type;
  out += body;
  return out;
}

std::string matrix() {
  std::string m;
  for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) put32(m, v);
  return m;
}

std::string hdlr(std::string_view type, std::string_view subtype) {
  std::string b;
  put32(b, 0);
  b += type;
  b += subtype;
  zeros(b, 12);  // manufacturer, flags, flags mask
  b += '\0';     // empty name
  return box("hdlr", b);
}

std::string head() {
  std::string h;
  // 20 covers the five four-byte fields up to the second "qt  ". That puts the frame area's size
  // at byte 20 and the first frame at byte 28, so a change here must also move kHeadSize and the
  // pwrite in frames_to_movie.
  put32(h, 20);
  h += "ftyp";
  h += "qt  ";
  put32(h, 0x200);
  h += "qt  ";
  put32(h, 0);  // the frame area's size, written when the movie is finished
  h += "mdat";
  return h;
}

}  // namespace

MovieWriter MovieWriter::create(const std::filesystem::path& path, uint16_t width, uint16_t height) {
  MovieWriter w;
  w.fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!w.fd_) throw os_error(errno);
  w.path_ = path;
  w.buffer_.reserve(kBufferSize);
  w.buffer_ = head();
  // The head counts although it still waits in the buffer, so flushed_ + buffer_.size() equals
  // total_ from the start.
  w.total_ = kHeadSize;
  w.width_ = width;
  w.height_ = height;
  return w;
}

MovieWriter::~MovieWriter() {
  if (!fd_) return;
  try {
    flush();
  } catch (const Error&) {
    // Given up anyway: the file keeps what reached it.
  }
}

void MovieWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = write_some(fd_.get(), std::string_view(buffer_).substr(done));
    if (n < 0) {
      // errno is saved before another call can change it. The part that got out leaves the buffer,
      // so a later flush goes on from there and writes no byte twice.
      int err = errno;
      buffer_.erase(0, done);
      flushed_ += done;
      throw os_error(err);
    }
    done += size_t(n);
  }
  flushed_ += done;
  buffer_.clear();
}

void MovieWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_ += bytes;
    return;
  }
  // Waiting bytes go first to keep the order. With 8000 bytes waiting, a 500-byte frame flushes
  // those and then waits itself; one of 8192 bytes or more is written at once.
  flush();
  if (bytes.size() < kBufferSize) {
    buffer_ += bytes;
    return;
  }
  buffer_.assign(bytes);
  flush();
}

void MovieWriter::cut_back() {
  if (flushed_ + buffer_.size() <= total_) return;
  if (flushed_ <= total_) {
    buffer_.resize(total_ - flushed_);
    return;
  }
  buffer_.clear();
  // Part of the failed frame is on disk. The file position must go back along with the length, or
  // the next write would leave a gap of zeros.
  if (::ftruncate(fd_.get(), off_t(total_)) == 0 && ::lseek(fd_.get(), off_t(total_), SEEK_SET) >= 0) {
    flushed_ = total_;
  }
}

void MovieWriter::append_frame(std::string_view jpeg, uint32_t time_ms) {
  // The limit lies below 2^32, so the index can hold sizes and offsets in 32 bits.
  if (total_ + jpeg.size() > kMovieByteLimit) fail("the recording is too large");
  try {
    write(jpeg);
  } catch (const Error&) {
    cut_back();
    throw;
  }
  sizes_.push_back(uint32_t(jpeg.size()));
  // A time earlier than the last one is raised to it, so the differences taken in frames_to_movie
  // can't wrap below zero.
  times_.push_back(times_.empty() ? time_ms : std::max(time_ms, times_.back()));
  total_ += jpeg.size();
}

std::string build_moov(uint16_t width, uint16_t height, uint32_t duration,
                       std::span<const std::pair<uint32_t, uint32_t>> time_table, std::span<const uint32_t> sizes,
                       std::span<const uint32_t> offsets) {
  std::string mvhd;
  put32(mvhd, 0);
  put32(mvhd, 0);
  put32(mvhd, 0);
  // 1000 units a second, here and in mdhd, make the durations plain milliseconds.
  put32(mvhd, 1000);
  put32(mvhd, duration);
  put32(mvhd, 0x10000);
  put16(mvhd, 0x100);
  zeros(mvhd, 10);
  mvhd += matrix();
  zeros(mvhd, 24);
  put32(mvhd, 2);

  std::string tkhd;
  put32(tkhd, 0x000003);
  put32(tkhd, 0);
  put32(tkhd, 0);
  put32(tkhd, 1);
  put32(tkhd, 0);
  put32(tkhd, duration);
  zeros(tkhd, 8);
  zeros(tkhd, 8);  // layer, alternate group, volume, reserved
  tkhd += matrix();
  put32(tkhd, uint32_t(width) << 16);
  put32(tkhd, uint32_t(height) << 16);

  std::string mdhd;
  put32(mdhd, 0);
  put32(mdhd, 0);
  put32(mdhd, 0);
  put32(mdhd, 1000);
  put32(mdhd, duration);
  put32(mdhd, 0);  // language, quality

  std::string vmhd;
  put32(vmhd, 0x000001);
  put16(vmhd, 0x0040);
  for (int i = 0; i < 3; ++i) put16(vmhd, 0x8000);

  std::string dref;
  put32(dref, 0);
  put32(dref, 1);
  put32(dref, 12);
  dref += "alis";
  put32(dref, 0x000001);

  std::string jpeg;
  zeros(jpeg, 6);
  put16(jpeg, 1);
  put16(jpeg, 0);
  put16(jpeg, 0);
  put32(jpeg, 0);
  put32(jpeg, 0);
  put32(jpeg, 0x200);
  put16(jpeg, width);
  put16(jpeg, height);
  put32(jpeg, 0x480000);
  put32(jpeg, 0x480000);
  put32(jpeg, 0);
  put16(jpeg, 1);
  jpeg += char(12);
  jpeg += "Photo - JPEG";
  zeros(jpeg, 19);
  put16(jpeg, 24);
  put16(jpeg, 0xFFFF);
  std::string stsd;
  put32(stsd, 0);
  put32(stsd, 1);
  stsd += box("jpeg", jpeg);

  std::string stts;
  put32(stts, 0);
  put32(stts, uint32_t(time_table.size()));
  for (auto [count, ms] : time_table) {
    put32(stts, count);
    put32(stts, ms);
  }
  std::string stsc;
  // One entry serves the whole track: a chunk holds one frame, so stco needs an offset for each
  // size in stsz.
  for (uint32_t v : {0u, 1u, 1u, 1u, 1u}) put32(stsc, v);
  std::string stsz;
  put32(stsz, 0);
  put32(stsz, 0);
  put32(stsz, uint32_t(sizes.size()));
  for (uint32_t s : sizes) put32(stsz, s);
  std::string stco;
  put32(stco, 0);
  put32(stco, uint32_t(offsets.size()));
  for (uint32_t o : offsets) put32(stco, o);

  std::string stbl = box("stsd", stsd) + box("stts", stts) + box("stsc", stsc) + box("stsz", stsz) + box("stco", stco);
  std::string minf = box("vmhd", vmhd) + hdlr("dhlr", "alis") + box("dinf", box("dref", dref)) + box("stbl", stbl);
  std::string mdia = box("mdhd", mdhd) + hdlr("mhlr", "vide") + box("minf", minf);
  std::string trak = box("tkhd", tkhd) + box("mdia", mdia);
  return box("moov", box("mvhd", mvhd) + box("trak", trak));
}

std::filesystem::path frames_to_movie(MovieWriter w, uint32_t stop_ms) {
  const size_t n = w.sizes_.size();
  if (n == 0) throw NothingRecorded();
  // Frame times 0, 50, 100, 100 and a stop at 130 give 50, 50, 1 (raised from 0) and 100 (raised
  // from 30), 201 ms in total. Equal neighbours share a row below: (2, 50), (1, 1), (1, 100).
  std::vector<uint32_t> durations(n);
  for (size_t i = 0; i + 1 < n; ++i) {
    uint32_t d = w.times_[i + 1] - w.times_[i];
    durations[i] = d == 0 ? 1 : d;
  }
  uint32_t last = stop_ms > w.times_[n - 1] ? stop_ms - w.times_[n - 1] : 0;
  durations[n - 1] = last < 101 ? 100 : last;
  uint32_t total_duration = 0;
  std::vector<std::pair<uint32_t, uint32_t>> table;
  for (uint32_t d : durations) {
    total_duration += d;
    if (!table.empty() && table.back().second == d) ++table.back().first;
    else table.emplace_back(1, d);
  }
  std::vector<uint32_t> offsets(n);
  uint32_t offset = uint32_t(kHeadSize);
  for (size_t i = 0; i < n; ++i) {
    offsets[i] = offset;
    offset += w.sizes_[i];
  }
  w.write(build_moov(w.width_, w.height_, total_duration, table, w.sizes_, offsets));
  // In a short movie the head is still in the buffer; flushed after the pwrite, it would put its
  // zero back over the size.
  w.flush();
  std::string size;
  put32(size, uint32_t(w.total_ - 20));
  if (::pwrite(w.fd_.get(), size.data(), size.size(), 20) != ssize_t(size.size())) throw os_error(errno);
  w.fd_.reset();
  return w.path_;
}

}  // namespace qb::core::webtest
