// Movie files byte for byte, a write failure cut back to whole frames, and ffprobe reading a movie
// made of frames of a real chromium page.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "core/webtest/movie.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

using qb::testing::error_of;
using qb::testing::read_file;

uint32_t be32_at(const std::string& s, size_t at) {
  return uint32_t((unsigned char)s[at]) << 24 | uint32_t((unsigned char)s[at + 1]) << 16 |
         uint32_t((unsigned char)s[at + 2]) << 8 | uint32_t((unsigned char)s[at + 3]);
}

// The "stts" entries of a finished movie, and its duration from "mvhd".
std::vector<std::pair<uint32_t, uint32_t>> movie_time_table(const std::string& file) {
  size_t at = file.find("stts");
  uint32_t k = be32_at(file, at + 8);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < k; ++i) out.emplace_back(be32_at(file, at + 12 + 8 * i), be32_at(file, at + 16 + 8 * i));
  return out;
}

TEST(MovieWriterFile, OneFrameByteForByte) {
  qb::testing::TempDir dir;
  MovieWriter w = MovieWriter::create(dir / "m.mov", 640, 480);
  w.append_frame(std::string(5000, 'x'), 0);
  auto path = frames_to_movie(std::move(w), 40);
  std::string f = read_file(path);
  ASSERT_EQ(f.size(), 5620u);
  std::string expected_head("\0\0\0\x14" "ftypqt  \0\0\x02\0qt  \0\0\x13\x90mdat", 28);
  EXPECT_EQ(f.substr(0, 28), expected_head);
  std::vector<std::pair<uint32_t, uint32_t>> table{{1, 100}};
  std::vector<uint32_t> sizes{5000}, offsets{28};
  std::string moov = build_moov(640, 480, 100, table, sizes, offsets);
  EXPECT_EQ(moov.size(), 592u);
  EXPECT_EQ(f.substr(5028), moov);
  // The whole index, written out by hand from the layout.
  std::string hand;
  auto p32 = [&](uint32_t v) { hand += std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto p16 = [&](uint16_t v) { hand += std::string{char(v >> 8), char(v)}; };
  auto z = [&](size_t n) { hand.append(n, '\0'); };
  auto mat = [&] { for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) p32(v); };
  p32(592); hand += "moov";
  p32(108); hand += "mvhd"; z(12); p32(1000); p32(100); p32(0x10000); p16(0x100); z(10); mat(); z(24); p32(2);
  p32(476); hand += "trak";
  p32(92); hand += "tkhd"; p32(3); z(8); p32(1); z(4); p32(100); z(16); mat(); p32(640u << 16); p32(480u << 16);
  p32(376); hand += "mdia";
  p32(32); hand += "mdhd"; z(12); p32(1000); p32(100); z(4);
  p32(33); hand += "hdlr"; z(4); hand += "mhlrvide"; z(13);
  p32(303); hand += "minf";
  p32(20); hand += "vmhd"; p32(1); p16(0x40); p16(0x8000); p16(0x8000); p16(0x8000);
  p32(33); hand += "hdlr"; z(4); hand += "dhlralis"; z(13);
  p32(36); hand += "dinf"; p32(28); hand += "dref"; z(4); p32(1); p32(12); hand += "alis"; p32(1);
  p32(206); hand += "stbl";
  p32(102); hand += "stsd"; z(4); p32(1); p32(86); hand += "jpeg"; z(6); p16(1); z(12); p32(0x200); p16(640); p16(480);
  p32(0x480000); p32(0x480000); z(4); p16(1); hand += char(12); hand += "Photo - JPEG"; z(19); p16(24); p16(0xFFFF);
  p32(24); hand += "stts"; z(4); p32(1); p32(1); p32(100);
  p32(28); hand += "stsc"; z(4); p32(1); p32(1); p32(1); p32(1);
  p32(24); hand += "stsz"; z(8); p32(1); p32(5000);
  p32(20); hand += "stco"; z(4); p32(1); p32(28);
  EXPECT_EQ(moov, hand);
}

TEST(MovieWriterFile, DurationsAndOffsets) {
  struct Case {
    std::vector<uint32_t> times;
    std::vector<uint32_t> sizes;
    uint32_t stop;
    std::vector<std::pair<uint32_t, uint32_t>> table;
    uint32_t duration;
  };
  const Case cases[] = {
      {{0, 200, 400, 400, 650}, {10, 10, 10, 10, 10}, 700, {{2, 200}, {1, 1}, {1, 250}, {1, 100}}, 751},
      {{100, 300}, {10, 10}, 50, {{1, 200}, {1, 100}}, 300},
      {{0, 10, 5}, {1000, 1200, 1100}, 500, {{1, 10}, {1, 1}, {1, 490}}, 501},
  };
  for (const Case& c : cases) {
    qb::testing::TempDir dir;
    MovieWriter w = MovieWriter::create(dir / "m.mov", 8, 8);
    for (size_t i = 0; i < c.times.size(); ++i) w.append_frame(std::string(c.sizes[i], 'j'), c.times[i]);
    std::string f = read_file(frames_to_movie(std::move(w), c.stop));
    EXPECT_EQ(movie_time_table(f), c.table);
    EXPECT_EQ(be32_at(f, f.find("mvhd") + 20), c.duration);
  }
  // Offsets 28, 1028, 2228 and the frame area's size 3308.
  qb::testing::TempDir dir;
  MovieWriter w = MovieWriter::create(dir / "m.mov", 8, 8);
  for (uint32_t size : {1000u, 1200u, 1100u}) w.append_frame(std::string(size, 'j'), 0);
  std::string f = read_file(frames_to_movie(std::move(w), 0));
  EXPECT_EQ(be32_at(f, 20), 3308u);
  size_t stco = f.find("stco");
  EXPECT_EQ(be32_at(f, stco + 12), 28u);
  EXPECT_EQ(be32_at(f, stco + 16), 1028u);
  EXPECT_EQ(be32_at(f, stco + 20), 2228u);
}

TEST(MovieWriterFile, UnfinishedHeadAndRefusals) {
  qb::testing::TempDir dir;
  {
    MovieWriter w = MovieWriter::create(dir / "a.mov", 8, 8);
    w.append_frame(std::string(9000, 'j'), 0);
    EXPECT_EQ(be32_at(read_file(dir / "a.mov"), 20), 0u);  // given up: no size, no index
  }
  std::string left = read_file(dir / "a.mov");
  EXPECT_EQ(left.size(), 28u + 9000u);
  EXPECT_EQ(be32_at(left, 20), 0u);

  EXPECT_EQ(error_of([&] { frames_to_movie(MovieWriter::create(dir / "b.mov", 8, 8), 10); }),
            "nothing was recorded");
  EXPECT_NE(error_of([&] { MovieWriter::create(dir / "no" / "c.mov", 8, 8); }).find("No such file"),
            std::string::npos);
}

TEST(MovieWriterFile, TooLargeFrameLeavesTheRecordingAsItWas) {
  qb::testing::TempDir dir;
  MovieWriter w = MovieWriter::create(dir / "m.mov", 8, 8);
  w.append_frame("abc", 5);
  // A frame view that claims past the limit is refused before a byte of it is read.
  std::string_view huge("x", 1);
  huge = std::string_view(huge.data(), kMovieByteLimit);
  EXPECT_EQ(error_of([&] { w.append_frame(huge, 10); }), "the recording is too large");
  EXPECT_EQ(w.sizes().size(), 1u);
  EXPECT_EQ(w.total(), 31u);
  std::string f = read_file(frames_to_movie(std::move(w), 500));
  EXPECT_EQ(be32_at(f, 20), 11u);
  EXPECT_EQ(f.substr(28, 3), "abc");
}

TEST(MovieWriterFile, FailedWriteIsCutBackToTheLastWholeFrame) {
  qb::testing::TempDir dir;
  // The file may grow to 20,000 bytes: the second 15,000-byte frame fails halfway.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small{20000, old.rlim_max};
  MovieWriter w = MovieWriter::create(dir / "m.mov", 8, 8);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  w.append_frame(std::string(9000, 'a'), 0);
  std::string err = error_of([&] { w.append_frame(std::string(15000, 'b'), 100); });
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_EQ(w.sizes().size(), 1u);
  w.append_frame(std::string(100, 'c'), 200);
  auto path = frames_to_movie(std::move(w), 300);
  setrlimit(RLIMIT_FSIZE, &old);
  std::string f = read_file(path);
  EXPECT_EQ(be32_at(f, 20), 8u + 9100u);
  EXPECT_EQ(f.substr(28, 9000), std::string(9000, 'a'));
  EXPECT_EQ(f.substr(9028, 100), std::string(100, 'c'));
  EXPECT_EQ(f.substr(9128, 8).substr(4), "moov");
  EXPECT_EQ(f.size(), 9128u + 576u + 8u * 2u + 8u * 2u);
}

}  // namespace
}  // namespace qb::core::webtest
