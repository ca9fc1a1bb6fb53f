/*
 * Tests the gzipped chunk index from both sides: chunks go through build_index_gz and come back
 * through import_index, while hand-made lines, packed by gzip_text, reach the reader in forms the
 * writer does not give. An embedding travels as one signed byte per component in base64 ("q") plus
 * a scale ("s"), and the quantising test checks that pair alone. The refusal cases compare error
 * texts, so a changed message breaks them too. The last test streams its input to reach the
 * inflation cap.
 */
#include "library/chunk_index.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>

#include "platform/text/base64.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::library {
namespace {

using testing::error_of;

// The squares sum to more than 1 (1.3125 for `first` = 1), so a unit length after reading shows
// that the reader normalises.
std::vector<float> index_vector(float first) {
  std::vector<float> v(384, 0.0f);
  v[0] = first;
  v[1] = -0.5f;
  v[383] = 0.25f;
  return v;
}

// Gzip of `text` as any standard writer makes it.
std::string gzip_text(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `tail` brings its own comma and closing brace, so a case can add members or pass "}" to leave
// out the scale.
std::string index_line(const std::string& q, const std::string& tail = R"(,"s":0.01})") {
  return R"({"n":0,"start":1,"end":2,"text":"t","q":")" + q + "\"" + tail;
}

TEST(LibraryChunkIndex, WrittenFileIsStandardGzipOfOneLinePerChunkAndReadsBack) {
  std::vector<Chunk> chunks = {Chunk{0, 1, 40, "line one\n\"two\"", index_vector(1.0f)},
                               Chunk{1, 35, 41, "caf\xc3\xa9", index_vector(-2.0f)}};
  const std::string gz = build_index_gz(chunks);
  // The explicit length keeps the NUL bytes, at which a plain C string would end.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  testing::TempDir dir;
  testing::write_file(dir / "f.idx.gz", gz);
  auto z = testing::run_process({"zcat", (dir / "f.idx.gz").string()});
  ASSERT_EQ(z.status, 0) << z.err;
  auto [q0, s0] = quantize_embedding(chunks[0].emb);
  // The largest component is 1, so the scale is 1/127, written as 0.007874016.
  EXPECT_EQ(z.out.substr(0, z.out.find('\n') + 1),
            R"({"n":0,"start":1,"end":40,"text":"line one\n\"two\"","q":")" + q0 + R"(","s":0.007874016})" "\n");
  EXPECT_EQ(std::count(z.out.begin(), z.out.end(), '\n'), 2);

  auto back = import_index(gz);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].text, "caf\xc3\xa9");
  EXPECT_EQ(back[1].start_line, 35u);
  float len = 0;
  for (float x : back[1].emb) len += x * x;
  EXPECT_NEAR(len, 1.0f, 1e-5);
  EXPECT_LT(back[1].emb[0], 0.0f);
  EXPECT_TRUE(import_index(build_index_gz({})).empty());
}

TEST(LibraryChunkIndex, QuantisingRoundsHalvesAwayAndNeverGivesMinus128) {
  // The scale is 1.27/127 = 0.01. So 0.005 is half a step and becomes 1, -0.015 is -1.5 steps and
  // becomes -2, -1.27 becomes -127, and NaN becomes 0.
  auto [q, s] = quantize_embedding({1.27f, -1.27f, 0.005f, -0.015f, NAN});
  EXPECT_FLOAT_EQ(s, 0.01f);
  EXPECT_EQ(*base64_decode(q), std::string("\x7f\x81\x01\xfe\x00", 5));
  auto [zq, zs] = quantize_embedding(std::vector<float>(3, 0.0f));
  EXPECT_EQ(zq, "AAAA");
  // With no largest component to divide by, the scale is the smallest normal float over 127: tiny,
  // but not zero.
  EXPECT_NEAR(zs, 9.2559e-41f, 1e-44f);
  auto [eq, es] = quantize_embedding({});
  EXPECT_EQ(eq, "");
  EXPECT_EQ(restore_embedding("AAAA", zs), std::vector<float>(3, 0.0f));
  // A teammate's scale that is no number, or overflows the components, is refused.
  for (float bad : {NAN, INFINITY, 3e38f}) EXPECT_EQ(error_of([&] { restore_embedding("f4F/", bad); }), "bad embedding");
}

TEST(LibraryChunkIndex, ReaderAcceptsBlankLinesCrlfAndExtraMembersAndRefusesBadLinesWhole) {
  const std::string q384 = base64_encode(std::string(384, '\x05'));
  const std::string good = index_line(q384);
  auto read = import_index(gzip_text("\n  \n" + good + "\r\n" + index_line(q384, R"(,"s":0.01,"extra":[1]})") + "\n"));
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(import_index(gzip_text(R"([0,1,2,"t",")" + q384 + "\",0.5]\n")).size(), 1u);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string q383 = base64_encode(std::string(383, '\x05'));
  // 384 bytes fill exactly 512 base64 characters, so "!" is a stray 513th, and cutting to 510
  // leaves an incomplete last group. The 383-byte text decodes, and fails on its dimension even
  // after a good line.
  const std::vector<Case> cases = {
      {good + "\n" + index_line(q383) + "\n", "index has 383-dim embeddings, expected 384"},
      {index_line(q384.substr(0, q384.size() - 0) + "!") + "\n", "bad embedding"},
      {index_line(base64_encode(std::string(383, 'x')).substr(0, 510)) + "\n", "bad embedding"},
      {index_line(q384, "}") + "\n", "missing field `s`"},
      {"caf\xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { import_index(gzip_text(c.text)); }).substr(0, c.error.size()), c.error) << c.text;
  }
  EXPECT_NE(error_of([&] { import_index("not gzip at all"); }), testing::kNoError);
  std::string cut = build_index_gz({Chunk{0, 1, 1, "x", index_vector(1.0f)}});
  // Data and checksum stay intact, so just the length check can notice this.
  cut[cut.size() - 3] ^= 0x55;  // the length in the trailer
  EXPECT_NE(error_of([&] { import_index(cut); }), testing::kNoError);
}

TEST(LibraryChunkIndex, InflatingPastTheCapIsCutAndTheCutLineRefused) {
  // 300 MiB of one text member on a single line, deflated piece by piece: only 256 MiB are ever
  // inflated, so the line is cut inside its text.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string gz, buf(1 << 16, '\0');
  auto feed = [&](const std::string& piece, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // A full buffer may mean more output is waiting; deflate is done with the piece once it leaves
    // room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      gz.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(R"({"n":0,"start":1,"end":1,"text":")", Z_NO_FLUSH);
  const std::string mib(1 << 20, 'a');
  for (int i = 0; i < 300; ++i) feed(mib, Z_NO_FLUSH);
  feed("\"}\n", Z_FINISH);
  deflateEnd(&z);
  const std::string error = error_of([&] { import_index(gz); });
  // Read whole, this line would be valid JSON that lacks "q" and "s"; the end-of-input error shows
  // that it was cut.
  EXPECT_NE(error.find("EOF while parsing"), std::string::npos) << error;
}

}  // namespace
}  // namespace qb::library
