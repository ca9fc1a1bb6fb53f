// The built-in sentence embedder and cross-encoder reranker: two small BERT models carried inside
// the executable and run on the CPU. Each is loaded once per process on first use and then read
// by any number of threads; a load that fails keeps its error for the rest of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::core::embed {

class BertModel;
class Tokenizer;

// Width of a sentence vector; its blob form is 4 bytes per float (1,536 bytes).
inline constexpr std::size_t kEmbeddingDim = 384;

// One tokenized text (or text pair), padded to its batch: one entry per token.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

// A row-major [rows, cols] tensor of unsigned 32-bit integers.
struct U32Tensor {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::uint32_t> data;
};

// Picks one list out of an encoding (&Encoding::ids, &Encoding::type_ids, &Encoding::attention_mask).
using EncodingAccessor = std::vector<std::uint32_t> Encoding::*;

class Embedder {
 public:
  // Builds the model from the compiled-in files (truncation at 256 tokens). Throws qb::Error.
  // Only the slot behind embedder() calls it.
  static Embedder load();
  // Builds an embedder from given files (truncation at `max_tokens`), copying the weights; for tests.
  static Embedder from_files(std::string_view config_json, std::span<const std::uint8_t> weights,
                             std::string_view tokenizer_json, std::size_t max_tokens = 256);

  const BertModel& model() const { return *model_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  Embedder(std::shared_ptr<const BertModel> model, std::shared_ptr<const Tokenizer> tokenizer)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

  std::shared_ptr<const BertModel> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
};

// The process's one Embedder, loaded on first use. After a failed load every call throws
// "loading embedding model: {}" around the stored error text; the load is never retried.
const Embedder& embedder();

// The unit-length vector of one text, embedded as given (no trimming). Throws the error of
// embedder() or embed_batch().
std::vector<float> embed(std::string_view text);

// One vector per text, in order, from one forward pass; an empty list gives an empty list.
// All vectors or an error (qb::Error), never a partial list.
std::vector<std::vector<float>> embed_batch(const Embedder& embedder,
                                            std::span<const std::string> texts);

// Sum of a[i]*b[i] over the positions both have, in order, from -0.0. Never fails.
float dot(std::span<const float> a, std::span<const float> b);

// dot(queries[q], rows[r]) for every pair, written to out[q * rows.size() + r]; each value is
// the very float dot gives (one sum per pair, in order), though many pairs are summed at once.
void dot_table(std::span<const std::span<const float>> queries, std::span<const std::span<const float>> rows,
               float* out);

// The floats as IEEE-754 binary32, least significant byte first, nothing else: 4*len bytes.
std::vector<std::uint8_t> vec_to_blob(std::span<const float> vector);

// Reads a blob back four bytes at a time; a trailing group of fewer than four bytes is ignored.
std::vector<float> blob_to_vec(std::span<const std::uint8_t> blob);

// Stacks the list that `accessor` picks from each encoding into an [n, L] tensor. Throws
// qb::Error when the rows differ in length.
U32Tensor batch_tensor(std::span<const Encoding> encodings, EncodingAccessor accessor);

class Reranker {
 public:
  // Builds the cross-encoder from the compiled-in files (truncation at 320 tokens). Throws
  // qb::Error. Only the slot behind rerank() calls it.
  static Reranker load();
  // Builds a reranker from given files, copying the weights; for tests.
  static Reranker from_files(std::string_view config_json, std::span<const std::uint8_t> weights,
                             std::string_view tokenizer_json, std::size_t max_tokens = 320);

  // One raw score (a logit, no squashing) per text, in order, for the pairs (query, text).
  // An empty list gives an empty list. Reads the model only; safe from many threads.
  std::vector<float> score(std::string_view query, std::span<const std::string> texts) const;

  const BertModel& model() const { return *model_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  Reranker(std::shared_ptr<const BertModel> model, std::shared_ptr<const Tokenizer> tokenizer)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

  std::shared_ptr<const BertModel> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
};

// Loads the process's one Reranker on first use (even for an empty list), then scores. After a
// failed load every call throws "loading reranking model: {}"; the load is never retried.
std::vector<float> rerank(std::string_view query, std::span<const std::string> texts);

// Whether the executable carries generated placeholder weights instead of trained ones. With a
// placeholder embedder, vectors only reflect shared words; with a placeholder reranker the
// scores carry no relevance, so callers keep their own order instead of sorting by them.
bool embedder_is_placeholder();
bool reranker_is_placeholder();

}  // namespace qb::core::embed
