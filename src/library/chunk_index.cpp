/*
 * Turns search chunks into gzipped JSON lines and back. Going out, build_index_gz squeezes each
 * embedding to signed bytes plus one scale and feeds the lines one at a time to a deflate stream.
 * Coming in, import_index inflates up to a fixed cap, checks the text as a whole for UTF-8, then
 * parses line by line, and restore_embedding rebuilds unit vectors. The writing and reading halves
 * share no line format code, so a change to the keys or to the byte encoding has to be made on
 * both sides.
 */
#include "library/chunk_index.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/embed/embedder.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/text.hpp"

namespace qb::library {

namespace {

// One deflate stream into a growing buffer, fed line by line.
class GzipWriter {
 public:
  GzipWriter() {
    // 15 + 16: a gzip wrapper; the header below replaces zlib's default one.
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error("deflate init");
    // 255 stands for an unknown system and a time of 0 for no timestamp, so the header does not
    // depend on when or where the file is built. zlib keeps the address of header_ and reads it
    // once output starts, which is why it is a member and not a local.
    header_.os = 255;
    header_.time = 0;
    deflateSetHeader(&z_, &header_);
  }
  ~GzipWriter() { deflateEnd(&z_); }
  void write(std::string_view data) { run(data, Z_NO_FLUSH); }
  // Ends the stream and gives the buffer away, so it can be called once, after the last write.
  std::string finish() {
    run({}, Z_FINISH);
    return std::move(out_);
  }

 private:
  void run(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[32768];
    int rc;
    // A full output buffer may mean that more is waiting, so the loop goes on until deflate leaves
    // room. With Z_FINISH it must also reach Z_STREAM_END, or the gzip trailer would be lost.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw Error("deflate failed");
      out_.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  z_stream z_{};
  gz_header header_{};
  std::string out_;
};

// The first gzip member of `bytes`, at most `cap` bytes of it.
std::string gunzip_capped(std::string_view bytes, size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw Error("inflate init");
  std::string out;
  size_t fed = 0;
  char buf[32768];
  int rc = Z_OK;
  // Reaching the cap ends the loop without an error, so the text may then stop in the middle of a
  // line.
  while (out.size() < cap) {
    if (z.avail_in == 0 && fed < bytes.size()) {
      size_t n = std::min<size_t>(bytes.size() - fed, 32768);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(std::min<size_t>(sizeof buf, cap - out.size()));
    const uInt room = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, room - z.avail_out);
    if (rc == Z_STREAM_END) break;
    // No progress with all input fed means the stream was cut short; empty input ends here too.
    // While input remains, Z_BUF_ERROR only asks for another round.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed >= bytes.size()) {
      inflateEnd(&z);
      throw Error("corrupt deflate stream: unexpected end of file");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = z.msg ? z.msg : "corrupt gzip stream";
      inflateEnd(&z);
      throw Error(msg);
    }
  }
  inflateEnd(&z);
  return out;
}

const std::vector<std::string_view> kIndexLineFields = {"n", "start", "end", "text", "q", "s"};

// The dimension check counts the decoded bytes of q, since a vector of another length could not be
// compared with those of this model.
Chunk read_index_line(std::string_view line) {
  JsonDocument doc = JsonDocument::parse(line);
  JsonRecord rec(doc, doc.root(), "struct IndexLine", kIndexLineFields);
  Chunk c;
  c.n = rec.u64("n");
  c.start_line = rec.u64("start");
  c.end_line = rec.u64("end");
  c.text = rec.string("text");
  const std::string q = rec.string("q");
  const auto s = static_cast<float>(rec.f64("s"));
  c.emb = restore_embedding(q, s);
  if (c.emb.size() != core::embed::kEmbeddingDim)
    fail("index has {}-dim embeddings, expected {}", c.emb.size(), core::embed::kEmbeddingDim);
  return c;
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; });
}

}  // namespace

std::string index_file_name(std::string_view sha256) { return fmt::format("{}.{}.idx.gz", sha256, kEmbeddingModel); }

// The largest magnitude maps to 127. For {0.5, -0.125} the scale is 0.5 / 127, about 0.00394, and
// the bytes are 127 and -32 (from -31.75). The lower bound on m keeps the scale above zero for an
// all-zero vector, and a NaN component is left as byte 0.
std::pair<std::string, float> quantize_embedding(const std::vector<float>& v) {
  float m = 0;
  for (float x : v)
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  const float s = std::max(m, std::numeric_limits<float>::min()) / 127.0f;
  std::string bytes(v.size(), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    float r = std::round(v[i] / s);  // halves away from zero
    r = std::clamp(r, -127.0f, 127.0f);
    bytes[i] = static_cast<char>(static_cast<int8_t>(r));
  }
  return {base64_encode(bytes), s};
}

std::string build_index_gz(const std::vector<Chunk>& chunks) {
  GzipWriter gz;
  std::string line;
  for (const Chunk& c : chunks) {
    auto [q, s] = quantize_embedding(c.emb);
    line = fmt::format("{{\"n\":{},\"start\":{},\"end\":{},\"text\":", c.n, c.start_line, c.end_line);
    // Escaping turns line breaks inside the text into \n, which keeps each chunk on one line as
    // import_index expects.
    append_json_string(line, c.text);
    line += fmt::format(",\"q\":\"{}\",\"s\":{}}}\n", q, s);
    gz.write(line);
  }
  return gz.finish();
}

std::vector<Chunk> import_index(std::string_view bytes) {
  const std::string text = gunzip_capped(bytes, kMaxIndexText);
  if (!is_utf8(text)) throw Error("stream did not contain valid UTF-8");
  std::vector<Chunk> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline is still read; `at` then lands past the end and stops the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    out.push_back(read_index_line(line));
  }
  return out;
}

std::vector<float> restore_embedding(std::string_view q, float s) {
  auto bytes = base64_decode(q);
  if (!bytes) throw Error("bad embedding");
  std::vector<float> v(bytes->size());
  float sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // The step through int8_t brings back the sign: byte 0x81 is -127, not 129.
    v[i] = static_cast<float>(static_cast<int8_t>((*bytes)[i])) * s;
    sum += v[i] * v[i];
  }
  // A scale that is no number, or so large that the components overflow, would fill the search
  // with NaN scores.
  if (!std::isfinite(sum)) throw Error("bad embedding");
  // Bytes 3 and 4 with scale 0.1 give 0.3 and 0.4, a norm of 0.5, and so 0.6 and 0.8. An all-zero
  // vector has no direction and stays zero, which avoids dividing by zero.
  if (sum > 0) {
    const float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

}  // namespace qb::library
