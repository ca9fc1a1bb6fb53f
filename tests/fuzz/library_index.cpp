// Chunk index files as teammates send them: any bytes, or any text inside a well-formed gzip
// stream, give chunks with unit-length embeddings or an error of ours. The first byte chooses
// whether the rest is taken as the file or as the text to compress into one.
#include <zlib.h>

#include <cmath>

#include "fuzz_target.hpp"
#include "library/chunk_index.hpp"
#include "platform/error.hpp"

namespace {

std::string gzip_of(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

QB_FUZZ_TARGET(library_index) {
  if (input.empty()) return;
  const std::string bytes = input[0] & 1 ? gzip_of(input.substr(1)) : std::string(input.substr(1));
  std::vector<qb::library::Chunk> chunks;
  try {
    chunks = qb::library::import_index(bytes);
  } catch (const qb::Error&) {
    return;
  }
  for (const qb::library::Chunk& chunk : chunks) {
    double norm = 0;
    for (float x : chunk.emb) {
      qb::fuzz::expect(std::isfinite(x), "an embedding with a component that is not a number");
      norm += double(x) * x;
    }
    // All-zero (or vanishingly small) vectors stay as they are; any other is of length 1.
    qb::fuzz::expect(norm < 1e-6 || std::fabs(norm - 1.0) < 1e-3, "an embedding not of length 1");
  }
}
