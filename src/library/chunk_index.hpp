// Chunk index files: the search chunks of one content with their embeddings, so a device that
// receives a collection can search it without cutting and embedding it again. A gzip stream of
// compact JSON lines {n, start, end, text, q, s}: q is the base64 of one signed byte per
// component, s the scale (component i is about q[i] * s).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/catalogue.hpp"

namespace qb::library {

// The model name new manifests carry and index file names use.
inline constexpr std::string_view kEmbeddingModel = "minilm-l6";
// Decompressed text read from one index file at most.
inline constexpr size_t kMaxIndexText = 256u << 20;

// "{digest}.minilm-l6.idx.gz".
std::string index_file_name(std::string_view sha256);
// The bytes of an index file for `chunks`, in their order.
std::string build_index_gz(const std::vector<Chunk>& chunks);
std::pair<std::string, float> quantize_embedding(const std::vector<float>& v);
// The chunks of an index file, in file order, each embedding restored to length 1. The whole
// file is refused at its first bad line; text past 256 MiB is not read.
std::vector<Chunk> import_index(std::string_view bytes);
// "bad embedding" when `q` is not canonical base64 or the scale makes a component no number.
std::vector<float> restore_embedding(std::string_view q, float s);

}  // namespace qb::library
