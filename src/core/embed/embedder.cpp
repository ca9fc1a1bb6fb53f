#include "core/embed/embedder.hpp"

#include <cstring>

#include "platform/error.hpp"

namespace qb::core {

Embedder Embedder::load() { throw Error("the embedding model is not built into this program yet"); }

Embedder Embedder::from_files(std::string_view, std::span<const std::uint8_t>, std::string_view,
                              std::size_t) {
  throw Error("the embedding model is not built into this program yet");
}

const Embedder& embedder() {
  throw Error("loading embedding model: the embedding model is not built into this program yet");
}

std::vector<float> embed(std::string_view text) {
  const Embedder& e = embedder();
  std::string one(text);
  return embed_batch(e, std::span<const std::string>(&one, 1)).at(0);
}

std::vector<std::vector<float>> embed_batch(const Embedder&, std::span<const std::string> texts) {
  if (texts.empty()) return {};
  throw Error("the embedding model is not built into this program yet");
}

float dot(std::span<const float> a, std::span<const float> b) {
  std::size_t k = std::min(a.size(), b.size());
  float sum = -0.0f;
  for (std::size_t i = 0; i < k; ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<std::uint8_t> vec_to_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &vector[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> blob_to_vec(std::span<const std::uint8_t> blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

U32Tensor batch_tensor(std::span<const Encoding> encodings, EncodingAccessor accessor) {
  U32Tensor t;
  t.rows = encodings.size();
  t.cols = encodings.empty() ? 0 : (encodings[0].*accessor).size();
  t.data.reserve(t.rows * t.cols);
  for (const Encoding& e : encodings) {
    const auto& row = e.*accessor;
    if (row.size() != t.cols)
      fail("stack expects all tensors to have the same shape: [{}] and [{}]", t.cols, row.size());
    t.data.insert(t.data.end(), row.begin(), row.end());
  }
  return t;
}

Reranker Reranker::load() { throw Error("the reranking model is not built into this program yet"); }

Reranker Reranker::from_files(std::string_view, std::span<const std::uint8_t>, std::string_view,
                              std::size_t) {
  throw Error("the reranking model is not built into this program yet");
}

std::vector<float> Reranker::score(std::string_view, std::span<const std::string> texts) const {
  if (texts.empty()) return {};
  throw Error("the reranking model is not built into this program yet");
}

std::vector<float> rerank(std::string_view, std::span<const std::string>) {
  throw Error("loading reranking model: the reranking model is not built into this program yet");
}

bool embedder_is_placeholder() { return true; }
bool reranker_is_placeholder() { return true; }

}  // namespace qb::core
